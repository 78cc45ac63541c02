// A write must never leave a file that cannot be parsed again: values and keys that libxml2
// would save but not read back are refused, and the file and the cached document keep nothing
// of them. What the parser does read must still be stored. setValue and a batch of the same
// change refuse and store alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::parsesAsXml;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

std::string pathOfDepth(size_t segments) {
    std::string path = "D";
    for (size_t segment = 1; segment < segments; ++segment) {
        path += "/D";
    }
    return path;
}

// The largest n in [low, high) for which `accepts` holds, where it holds up to some n and
// not beyond.
size_t largestAccepted(size_t low, size_t high, const std::function<bool(size_t)>& accepts) {
    EXPECT_TRUE(accepts(low));
    EXPECT_FALSE(accepts(high));
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        (accepts(middle) ? low : high) = middle;
    }
    return low;
}

// How deep libxml2 reads nested elements, the root counted.
size_t parserDepthLimit() {
    return largestAccepted(1, 100000, [](size_t depth) {
        std::string text;
        for (size_t level = 0; level < depth; ++level) {
            text += "<D>";
        }
        for (size_t level = 0; level < depth; ++level) {
            text += "</D>";
        }
        return parsesAsXml(text);
    });
}

// How long an element name libxml2 reads.
size_t parserNameLimit() {
    return largestAccepted(1, 10000000, [](size_t length) {
        return parsesAsXml("<daxo_vemrakit><" + std::string(length, 'n') + "/></daxo_vemrakit>");
    });
}

// The two entries that write a value: setValue, and a batch of that one change through the
// second table. They must refuse and store exactly alike.
enum class Entry { setValue, batch };
const Entry entries[] = {Entry::setValue, Entry::batch};

const char* nameOf(Entry entry) {
    return entry == Entry::setValue ? "setValue" : "applyChanges of one change";
}

ConfigStatus writeThrough(Entry entry, Module& module, const std::string& keyPath,
                          const ConfigValue& value) {
    ConfigChange change{};
    change.key = vemra_test::makeKey(keyPath.c_str());
    change.value = value;
    change.operation = CFG_CHANGE_SET;
    return entry == Entry::setValue
               ? vemra_test::table().setValue(module.handle(), &change.key, &change.value)
               : vemra_test::tableV2().applyChanges(module.handle(), &change, 1);
}

ConfigStatus writeText(Entry entry, Module& module, const std::string& keyPath,
                       const std::string& text) {
    ConfigValue value{};
    value.type = Text;
    value.text = text.c_str();
    return writeThrough(entry, module, keyPath, value);
}

ConfigStatus writeInteger(Entry entry, Module& module, const std::string& keyPath, int32_t number) {
    ConfigValue value{};
    value.type = Integer;
    value.integer = number;
    return writeThrough(entry, module, keyPath, value);
}

struct RefusedWrite {
    const char* name;
    std::string keyPath;
    std::string value;
    // The description in the report, after "Error with arguments: ".
    std::string description;
    // An ancestor of the key that the write would have had to create ("" when none).
    std::string createdAncestor;
};

std::string valueNotStorable(const std::string& keyPath) {
    return "Value cannot be stored at '" + keyPath + "'";
}

std::string illegalKeyPath(const std::string& keyPath) {
    return "Illegal key path: '" + keyPath + "'";
}

std::vector<RefusedWrite> refusedWrites() {
    const std::string longName = "A/" + std::string(50001, 'n');
    const std::string deepPath = pathOfDepth(300);
    return {
        {"control character", "Printing/Note", "a\001b", valueNotStorable("Printing/Note"), ""},
        {"escape sequence", "Printing/Note", "\x1b[31mred", valueNotStorable("Printing/Note"), ""},
        {"non-character U+FFFE", "Printing/Note", "a\xEF\xBF\xBE",
         valueNotStorable("Printing/Note"), ""},
        {"control character over an existing value", "Printing/Margins/Top", "2\x01",
         valueNotStorable("Printing/Margins/Top"), ""},
        {"control character at a key still to be created", "New/Key", "\x02",
         valueNotStorable("New/Key"), "New"},
        {"value over 10,000,000 bytes", "Big/Value", std::string(10000001, 'v'),
         valueNotStorable("Big/Value"), "Big"},
        {"value whose escaped form is too long to read back", "Big/Value",
         std::string(2000000, '&'), valueNotStorable("Big/Value"), "Big"},
        {"element name over 50,000 bytes", longName, "1", illegalKeyPath(longName), "A"},
        {"path of 300 levels", deepPath, "1", illegalKeyPath(deepPath), "D"},
        {"segment that is not an XML name", "A/1st", "1", illegalKeyPath("A/1st"), "A"},
    };
}

TEST(RefusedWrites, UnstorableValueOrKeyChangesNothing) {
    for (const Entry entry : entries) {
        for (const RefusedWrite& refused : refusedWrites()) {
            SCOPED_TRACE(std::string(nameOf(entry)) + ": " + refused.name);
            Sandbox sandbox;
            sandbox.copyFixture("process-Personal.xml", "Personal.xml");
            const std::string path = sandbox.file("Personal.xml");
            const vemra_test::FileState before = fileState(path);
            Module module(sandbox.path());
            const std::string oldValue = module.getText(refused.keyPath);

            ReportLog::clear();
            EXPECT_EQ(writeText(entry, module, refused.keyPath, refused.value),
                      CFG_INVALID_ARGUMENT);
            const std::string report =
                boundaryReport(63, "Error with arguments: " + refused.description);
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_TRUE(ReportLog::messages()[0] == report)
                << ReportLog::messages()[0].substr(0, 200);
            expectUnchanged(before, path);

            // The cached document kept nothing of it: not the value, not a created ancestor, and
            // the next save, of another key, carries none of it into the file.
            EXPECT_EQ(module.getText(refused.keyPath), oldValue);
            if (!refused.createdAncestor.empty()) {
                EXPECT_EQ(module.query(refused.createdAncestor), KEY_WRITABLE);
            }
            ASSERT_EQ(module.setInteger("Printing/Other", 1), CFG_OK);
            EXPECT_NE(vemra_test::parseXmlFile(path), nullptr);
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getText(refused.keyPath), oldValue);
            EXPECT_EQ(reader.getInteger("Printing/Other"), 1);
            if (!refused.createdAncestor.empty()) {
                EXPECT_EQ(reader.query(refused.createdAncestor), KEY_WRITABLE);
            }
        }
    }
}

TEST(RefusedWrites, NameThatWouldBeReadBackInANamespaceIsRefused) {
    // Prefixes bound in the file put an element of that name into a namespace when the file
    // is read again, where no key finds it; unbound ones leave the name as it is.
    const std::string file =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit xmlns:x=\"urn:x\">\n"
        "  <Printing xmlns:y=\"urn:y\">\n    <Margins><Top value=\"20\"/></Margins>\n"
        "  </Printing>\n  <Plain/>\n</daxo_vemrakit>\n";
    struct Case {
        const char* keyPath;
        bool stored;
    };
    const Case cases[] = {
        {"x:New", false},
        {"Printing/y:New", false},
        {"Printing/Margins/x:Deep/More", false},
        {"Plain/Deep/x:Deeper", false},
        {"xml:Lang", false},
        {"x:", false},
        {"Plain/y:New", true},
        {"a:b:c", true},
        {":lead", true},
        {"trail:", true},
        {"Printing/Margins/Top", true},
    };
    for (const Entry entry : entries) {
        for (const Case& write : cases) {
            SCOPED_TRACE(std::string(nameOf(entry)) + ": " + write.keyPath);
            Sandbox sandbox;
            sandbox.write("Personal.xml", file);
            const vemra_test::FileState before = fileState(sandbox.file("Personal.xml"));
            Module module(sandbox.path());
            ReportLog::clear();
            if (!write.stored) {
                EXPECT_EQ(writeInteger(entry, module, write.keyPath, 5), CFG_INVALID_ARGUMENT);
                EXPECT_EQ(ReportLog::messages(),
                          std::vector<std::string>{boundaryReport(
                              63, "Error with arguments: " + illegalKeyPath(write.keyPath))});
                expectUnchanged(before, sandbox.file("Personal.xml"));
                EXPECT_EQ(module.getInteger(write.keyPath, 7), 7);
                continue;
            }
            ASSERT_EQ(writeInteger(entry, module, write.keyPath, 5), CFG_OK);
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getInteger(write.keyPath), 5);
            EXPECT_EQ(reader.getInteger("Printing/Margins/Top", 0),
                      write.keyPath == std::string("Printing/Margins/Top") ? 5 : 20);
        }
    }
}

// A file may hold only so many distinct names and still be read (about 1 MiB of them): a new
// name past that is refused as a key the file cannot hold, where it once failed as memory
// running out, and names already there are still written.
TEST(RefusedWrites, NamePastTheDistinctNamesAFileMayHoldIsRefused) {
    std::string body = "<Many>";
    for (int i = 0; i < 1000; ++i) {
        body += "<N" + std::to_string(i) + std::string(1000, 'n') + "/>";
    }
    body += "</Many>";
    const std::string known = "Many/N7" + std::string(1000, 'n');
    for (const Entry entry : entries) {
        SCOPED_TRACE(nameOf(entry));
        Sandbox sandbox;
        sandbox.write("Personal.xml", vemra_test::configText(body));
        const std::string path = sandbox.file("Personal.xml");
        Module module(sandbox.path());
        // New long names, one after the other, until the file can hold no more.
        bool refused = false;
        for (int added = 0; added < 20 && !refused; ++added) {
            const std::string key = "Many/L" + std::to_string(added) + std::string(40000, 'x');
            const vemra_test::FileState before = fileState(path);
            ReportLog::clear();
            const ConfigStatus status = writeInteger(entry, module, key, added);
            if (status == CFG_OK) {
                Module reader(sandbox.path());
                ASSERT_EQ(reader.getInteger(key), added) << "a saved name reads back";
                continue;
            }
            refused = true;
            EXPECT_EQ(status, CFG_INVALID_ARGUMENT);
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_NE(
                ReportLog::messages()[0].find("as many distinct names as a configuration file may"),
                std::string::npos)
                << ReportLog::messages()[0].substr(0, 200);
            expectUnchanged(before, path);
        }
        EXPECT_TRUE(refused) << "the file took every name";
        // Names the file holds are still written, and the file still reads.
        ASSERT_EQ(writeInteger(entry, module, known, 5), CFG_OK);
        Module reader(sandbox.path());
        EXPECT_EQ(reader.getInteger(known), 5);
    }
}

// Expects `value` at `keyPath` to be stored, to leave a file that libxml2 parses, and to read
// back unchanged through a new module.
void expectStored(const std::string& keyPath, const std::string& value) {
    for (const Entry entry : entries) {
        SCOPED_TRACE(nameOf(entry));
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", "Personal.xml");
        Module module(sandbox.path());
        ReportLog::clear();
        ASSERT_EQ(writeText(entry, module, keyPath, value), CFG_OK);
        EXPECT_TRUE(ReportLog::messages().empty());
        EXPECT_NE(vemra_test::parseXmlFile(sandbox.file("Personal.xml")), nullptr);
        Module reader(sandbox.path());
        const std::string read = reader.getText(keyPath);
        EXPECT_EQ(read.size(), value.size());
        EXPECT_TRUE(read == value);
        EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 20);
    }
}

void expectRefused(const std::string& keyPath, const std::string& value) {
    for (const Entry entry : entries) {
        SCOPED_TRACE(nameOf(entry));
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", "Personal.xml");
        const vemra_test::FileState before = fileState(sandbox.file("Personal.xml"));
        Module module(sandbox.path());
        EXPECT_EQ(writeText(entry, module, keyPath, value), CFG_INVALID_ARGUMENT);
        expectUnchanged(before, sandbox.file("Personal.xml"));
    }
}

TEST(RefusedWrites, DeepestPathTheParserReadsIsStored) {
    // The root element takes one level.
    const size_t segments = parserDepthLimit() - 1;
    std::printf("the parser reads key paths of up to %zu segments\n", segments);
    {
        SCOPED_TRACE("at the limit");
        expectStored(pathOfDepth(segments), "deep");
    }
    {
        SCOPED_TRACE("one level more");
        expectRefused(pathOfDepth(segments + 1), "deep");
    }
}

TEST(RefusedWrites, LongestNameTheParserReadsIsStored) {
    const size_t length = parserNameLimit();
    std::printf("the parser reads names of up to %zu bytes\n", length);
    {
        SCOPED_TRACE("at the limit");
        expectStored("A/" + std::string(length, 'n'), "long");
    }
    {
        SCOPED_TRACE("one byte more");
        expectRefused("A/" + std::string(length + 1, 'n'), "long");
    }
}

TEST(RefusedWrites, LargeValuesTheParserReadsAreStored) {
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"9,000,000 plain bytes", std::string(9000000, 'v')},
        {"1,000,000 quotation marks, six times as long escaped", std::string(1000000, '"')},
        {"1,000,000 line breaks and tabs", std::string(500000, '\n') + std::string(500000, '\t')},
    };
    for (const Case& large : cases) {
        SCOPED_TRACE(large.name);
        expectStored("Big/Value", large.value);
    }
}

}  // namespace
