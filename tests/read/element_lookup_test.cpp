// Which element a key path reaches, seen through getValue: literal names with spaces removed,
// the first chain that reaches the full depth, and named value elements for what names cannot
// spell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

using namespace vemra_test;

namespace {

const char kDefault[] = "(default)";

struct Lookup {
    const char* path;
    // The value found, or kDefault when the key reaches nothing.
    const char* value;
};

void expectLookups(const std::string& directory, const std::vector<Lookup>& rows) {
    Module module(directory);
    for (const Lookup& row : rows) {
        SCOPED_TRACE(row.path);
        ConfigKey key = makeKey(row.path, 0, Text);
        key.defaultText = kDefault;
        ValueRead read = readValue(module.handle(), key);
        ASSERT_EQ(read.status, CFG_OK);
        EXPECT_EQ(read.record.type, Text);
        EXPECT_EQ(read.text, row.value);
    }
}

TEST(ElementLookup, FindsLiteralNamesAndNamedValuesOnly) {
    Sandbox sandbox;
    sandbox.copyFixture("values-lookup.xml", "Personal.xml");
    ReportLog::clear();
    expectLookups(sandbox.path(),
                  {
                      // A later element of the same name is reached when the earlier chain
                      // does not reach the full depth.
                      {"Printing/Margins/Top", "second Top"},
                      {"Printing/Margins/Left", "first Left"},
                      // A dot never names an element, even one whose name holds it.
                      {"Printing/Margins.Top", kDefault},
                      // Empty segments: the element lookup finds nothing, the named value
                      // lookup cuts the separators at the end of the parent part.
                      {"A/B", "element B"},
                      {"A//B", "named B"},
                      {"A///B", "named B"},
                      {"/A/B", kDefault},
                      {"A/B/", kDefault},
                      {"A/B//", kDefault},
                      // Named value elements directly below the root are never found.
                      {"Top", kDefault},
                      // Spaces are removed from element names, never from the leaf that a
                      // named value element is compared with.
                      {"Printing/Paper size", "A4"},
                      {"Printing/Papersize", kDefault},
                      {"Printing/Paper  size", kDefault},
                      {"Printing\\Paper size", "A4"},
                      {"Office/Paper size", "Letter"},
                      {"Office/Pa per size", "Letter"},
                      {"Office/Tray", "upper"},
                      {"List/Item", "one"},
                      {"List/ Item ", "one"},
                      // No character selects by position, attribute or pattern.
                      {"List/Item[1]", kDefault},
                      {"List/Item[2]", kDefault},
                      {"List/*", kDefault},
                      {"List/Item/..", kDefault},
                      {"List/Item|A", kDefault},
                      {"List/@value", kDefault},
                      {"List/Item/text()", kDefault},
                      {"//Item", kDefault},
                      {"List//Item", kDefault},
                      {"Gr\xC3\xB6\xC3\x9F"
                       "e",
                       "gro\xC3\x9F"},
                      // Elements in a namespace never match; names are case-sensitive.
                      {"Foreign/Inner", kDefault},
                      {"case", kDefault},
                      {"Case", "upper case"},
                  });
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST(ElementLookup, BackslashChoosesTheFileAndSeparatesTheNamedValueLeaf) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    // A backslash separates segments when the file is chosen and when the named value leaf is
    // cut off, but it is part of an element name in the element path.
    expectLookups(sandbox.path(), {
                                      {"Printing\\Paper size", "A4"},
                                      {"Printing/Paper size", "A4"},
                                      {"Printing\\Margins\\Top", kDefault},
                                      {"Printing/Margins/Top", "20"},
                                  });
}

}  // namespace
