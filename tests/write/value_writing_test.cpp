// Writing and deleting values through the entry table: the stored form of each value type,
// the elements a write creates, the refusals that leave the file alone, and deletion.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

using namespace vemra_test;

namespace {

// The expected file texts are built as this declaration plus a body, so the comparisons cover a
// saved file byte for byte, including the line end after the declaration.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Lets a test choose the record's type number and text pointer itself, so it can send an
// unsupported type or a null text. The key names a path alone; section and type are the defaults
// of makeKey.
ConfigStatus setRecord(const Module& module, const char* path, const ConfigValue& value) {
    ConfigKey key = makeKey(path);
    return table().setValue(module.handle(), &key, &value);
}

// The record starts zeroed and gets nothing but its type, so the text pointer is null and the
// write has no value to store.
ConfigStatus setNoValue(const Module& module, const char* path) {
    ConfigValue value{};
    value.type = NoValue;
    return setRecord(module, path, value);
}

// The names of the files in a directory.
struct WriteFixture : ::testing::Test {
    // The log is reached through static calls and outlives a test. gtest runs this before each
    // test of the fixture, so a count or comparison of messages starts from an empty list.
    void SetUp() override { ReportLog::clear(); }
};

using SetValue = WriteFixture;
using DeleteKey = WriteFixture;

// Starts from a document without elements below the root, so one write has to create the parent A
// as well as B. The value goes to the last segment; A gets no value attribute.
TEST_F(SetValue, IntegerCreatesTheMissingElementsAndRewritesTheFileIndented) {
    Sandbox sandbox;
    sandbox.copyFixture("values-root-only.xml", "Personal.xml");
    Module module(sandbox.path());

    ASSERT_EQ(module.setInteger("A/B", -5), CFG_OK);
    EXPECT_EQ(sandbox.read("Personal.xml"), std::string(kDeclaration) +
                                                "<daxo_vemrakit>\n"
                                                "  <A>\n"
                                                "    <B value=\"-5\"/>\n"
                                                "  </A>\n"
                                                "</daxo_vemrakit>\n");
    // A was created merely as the parent of B and holds no value, yet it counts as existing: the
    // flag tells that the element is there, not that it has a value.
    EXPECT_EQ(module.query("A"), KEY_WRITABLE | KEY_EXISTS);
    EXPECT_EQ(module.getInteger("A/B"), -5);
}

// INT_MIN is the edge to watch: a conversion that negates the number first would overflow, because
// 2147483648 does not fit in a 32-bit int. The rows share one file as n0 to n5, so a later write
// must also keep the earlier ones.
TEST_F(SetValue, IntegerIsStoredInPlainDecimalAndReadsBackEqual) {
    struct Row {
        int value;
        const char* stored;
    };
    const std::vector<Row> rows = {{0, "0"},
                                   {-5, "-5"},
                                   {7, "7"},
                                   {100, "100"},
                                   {INT_MIN, "-2147483648"},
                                   {INT_MAX, "2147483647"}};
    Sandbox sandbox;
    sandbox.copyFixture("values-root-only.xml", "Personal.xml");
    {
        // The writing module is gone before the file is read, so the second half of the test sees
        // what was saved and not what a module still held in memory.
        Module module(sandbox.path());
        for (size_t index = 0; index < rows.size(); ++index) {
            std::string path = "Numbers/n" + std::to_string(index);
            ASSERT_EQ(module.setInteger(path, rows[index].value), CFG_OK) << path;
        }
    }
    std::string saved = sandbox.read("Personal.xml");
    Module reader(sandbox.path());
    for (size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(rows[index].stored);
        std::string name = "n" + std::to_string(index);
        // The searched text runs from the element name to the closing bracket, as in <n3
        // value="100"/>, so extra digits, a plus sign, leading zeros or a further attribute would
        // fail the test.
        EXPECT_NE(saved.find("<" + name + " value=\"" + rows[index].stored + "\"/>"),
                  std::string::npos);
        // The file holds no type beside the number: 7 is stored as <n2 value="7"/>. A read that
        // asks for Any must therefore come to Integer from the text alone, and give the same
        // record as a read that asks for Integer.
        for (int valueType : {Integer, Any}) {
            std::string path = "Numbers/" + name;
            ValueRead read = readValue(reader.handle(), makeKey(path.c_str(), 0, valueType));
            ASSERT_EQ(read.status, CFG_OK);
            EXPECT_EQ(read.record.type, Integer);
            EXPECT_EQ(read.record.integer, rows[index].value);
        }
    }
}

TEST_F(SetValue, TextIsStoredUnchangedAndEscapedOnlyInTheFile) {
    // Each text carries one hazard: markup characters, something that already looks like an
    // entity, multi-byte UTF-8, a line break and a tab, spaces at the ends, and nothing at all.
    // XML parsers turn a literal line break or tab in an attribute into a space, so that text
    // survives only as character references. The third literal is split because a hex escape takes
    // all hex digits that follow: written in one piece, the letter e would become part of \x9F.
    const std::vector<std::string> texts = {
        "a<b & \"c\" 'd' >e",
        "&amp; is not an entity here",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC \xF0\x9F\x98\x80",
        "line\nbreak\tand tab",
        "  padded  ",
        "",
    };
    Sandbox sandbox;
    sandbox.copyFixture("values-root-only.xml", "Personal.xml");
    {
        Module module(sandbox.path());
        for (size_t index = 0; index < texts.size(); ++index) {
            std::string path = "Texts/t" + std::to_string(index);
            ASSERT_EQ(module.setText(path, texts[index]), CFG_OK) << path;
            // The same module answers from what it wrote.
            EXPECT_EQ(module.getText(path), texts[index]);
        }
    }
    std::string saved = sandbox.read("Personal.xml");
    // The searched part ends before the > of the text, so the test leaves open whether that
    // character is escaped. The apostrophes must stay as they are.
    EXPECT_NE(saved.find("a&lt;b &amp; &quot;c&quot; 'd'"), std::string::npos) << saved;
    // The ampersand of the text is escaped itself, so &amp; becomes &amp;amp; in the file. Stored
    // as it is, it would read back as a single &.
    EXPECT_NE(saved.find("&amp;amp; is not"), std::string::npos) << saved;
    // A UTF-8 file holds non-ASCII text as it is.
    EXPECT_NE(saved.find(texts[2]), std::string::npos) << saved;

    // A new module has to take the texts from the file, so this covers the parser's way back; the
    // reads in the loop above were answered by the module that wrote them.
    Module reader(sandbox.path());
    for (size_t index = 0; index < texts.size(); ++index) {
        std::string path = "Texts/t" + std::to_string(index);
        EXPECT_EQ(reader.getText(path), texts[index]) << path;
    }
}

// Covers both places a value can go: Item has a value between two other attributes, Plain has an
// id and no value. Item also mixes text with a child element. Its content stays on one line in the
// indented file, since added white space would become part of that text.
TEST_F(SetValue, TextAtAnExistingKeyReplacesOnlyTheValue) {
    Sandbox sandbox;
    sandbox.copyFixture("values-one-line.xml", "Personal.xml");
    Module module(sandbox.path());

    ASSERT_EQ(module.setText("Item", "new"), CFG_OK);
    ASSERT_EQ(module.setText("Plain", "added"), CFG_OK);
    // Other attributes keep their place, a new value goes after them, text and children stay.
    EXPECT_EQ(sandbox.read("Personal.xml"),
              std::string(kDeclaration) +
                  "<daxo_vemrakit>\n"
                  "  <Answer value=\"42\"/>\n"
                  "  <Plain id=\"p\" value=\"added\"/>\n"
                  "  <Item id=\"7\" value=\"new\" note=\"n\">text<Child value=\"1\"/></Item>\n"
                  "</daxo_vemrakit>\n");
    // The child is still found below the rewritten element, so the write replaced an attribute and
    // not the element.
    EXPECT_EQ(module.getInteger("Item/Child"), 1);
}

TEST_F(SetValue, ValueAttributeInANamespaceIsNeitherReadNorReplaced) {
    // Only the attribute "value" without a namespace is the value, as only elements without
    // one are settings: a write stores that attribute, so reads must take that one too.
    Sandbox sandbox;
    sandbox.write("Personal.xml", std::string(kDeclaration) +
                                      "<daxo_vemrakit xmlns:x=\"urn:x\">\n"
                                      "  <Top x:value=\"old\"/>\n"
                                      "  <Both x:value=\"other\" value=\"plain\"/>\n"
                                      "</daxo_vemrakit>\n");
    Module module(sandbox.path());
    EXPECT_EQ(module.getText("Both"), "plain");
    // Top is there but has no value of its own, so the read gives a record of type NoValue and not
    // the text "old".
    EXPECT_EQ(readValue(module.handle(), makeKey("Top", 0, Text)).record.type, NoValue);

    ASSERT_EQ(module.setText("Top", "new"), CFG_OK);
    EXPECT_EQ(module.getText("Top"), "new");
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getText("Top"), "new");
    // Both attributes stand side by side afterwards: x:value keeps "old", and the new value is
    // added after it.
    EXPECT_NE(sandbox.read("Personal.xml").find("<Top x:value=\"old\" value=\"new\"/>"),
              std::string::npos);
}

// A write of NoValue makes sure that the element exists and does nothing more. Answer keeps its
// 42, while New/Leaf is created with its parent and without a value attribute.
TEST_F(SetValue, NoValueCreatesAnElementWithoutValueAndKeepsAnExistingOne) {
    Sandbox sandbox;
    sandbox.copyFixture("values-one-line.xml", "Personal.xml");
    Module module(sandbox.path());

    // Nothing changes in the document, yet the file is written in the indented form.
    ASSERT_EQ(setNoValue(module, "Answer"), CFG_OK);
    // Ends before the closing root tag, so the second expectation can put the New element between
    // this text and that tag.
    const std::string indented =
        std::string(kDeclaration) +
        "<daxo_vemrakit>\n"
        "  <Answer value=\"42\"/>\n"
        "  <Plain id=\"p\"/>\n"
        "  <Item id=\"7\" value=\"old\" note=\"n\">text<Child value=\"1\"/></Item>\n";
    EXPECT_EQ(sandbox.read("Personal.xml"), indented + "</daxo_vemrakit>\n");
    EXPECT_EQ(module.getInteger("Answer"), 42);

    ASSERT_EQ(setNoValue(module, "New/Leaf"), CFG_OK);
    EXPECT_EQ(sandbox.read("Personal.xml"), indented +
                                                "  <New>\n"
                                                "    <Leaf/>\n"
                                                "  </New>\n"
                                                "</daxo_vemrakit>\n");
    // An element without a value is not a missing key: the read succeeds with type NoValue even
    // though Integer was asked for. A deleted key, in contrast, gives CFG_NOT_FOUND when it is
    // read without a default.
    ValueRead read = readValue(module.handle(), makeKey("New/Leaf", 0, Integer));
    ASSERT_EQ(read.status, CFG_OK);
    EXPECT_EQ(read.record.type, NoValue);
    EXPECT_EQ(module.query("New/Leaf"), KEY_WRITABLE | KEY_EXISTS);
}

// A refusal must leave no trace on disk, neither changed bytes nor a lock file. All rows use one
// module, so a refused value that got into its document would show in the last read.
TEST_F(SetValue, RefusedValueTouchesNeitherFileNorLockFile) {
    Sandbox sandbox;
    sandbox.copyFixture("values-one-line.xml", "Personal.xml");
    const std::string before = sandbox.read("Personal.xml");
    Module module(sandbox.path());

    // The reports are the full list expected from one call; an empty list means that the call must
    // stay silent.
    struct Row {
        int type;
        const char* text;
        ConfigStatus status;
        std::vector<std::string> reports;
    };
    // The type numbers 4, -1 and 1000 are refused even though a text is given, and a Text record
    // is refused when its pointer is null. Any is a type a read may ask for, but it names no
    // stored form, so a write refuses it with a status of its own.
    const std::vector<Row> rows = {
        {4, "x", CFG_INVALID_ARGUMENT, {argumentReport("Unsupported value type specified.")}},
        {-1, "x", CFG_INVALID_ARGUMENT, {argumentReport("Unsupported value type specified.")}},
        {1000, "x", CFG_INVALID_ARGUMENT, {argumentReport("Unsupported value type specified.")}},
        {Text, nullptr, CFG_INVALID_ARGUMENT, {argumentReport("Text value is missing.")}},
        // The entry's own check: no report.
        {Any, "x", CFG_INVALID_VALUE, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // Needed on each pass, because the whole list of messages is compared below and would
        // otherwise hold the reports of the earlier rows.
        ReportLog::clear();
        ConfigValue value{};
        value.type = row.type;
        value.text = row.text;
        EXPECT_EQ(setRecord(module, "Answer", value), row.status);
        EXPECT_EQ(ReportLog::messages(), row.reports);
        EXPECT_EQ(sandbox.read("Personal.xml"), before);
        // The value is refused before the file is locked or loaded.
        EXPECT_FALSE(sandbox.exists("Personal.xml.lock"));
    }
    EXPECT_EQ(module.getInteger("Answer"), 42);
}

// The fixture holds "Paper size" as a named value element with A4. This write does not change that
// element: it removes the space and adds a plain element Papersize, so the file then holds both.
// Reads must prefer the plain one, or the written value would never be seen.
TEST_F(SetValue, NamedValueKeyCreatesAPlainElementThatReadsFindFirst) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    {
        Module module(sandbox.path());
        // The key counts as writable but not as existing, although the file has a named value
        // element for it. The flag appears after the write, once Papersize is there.
        ASSERT_EQ(module.query("Printing/Paper size"), KEY_WRITABLE);
        ASSERT_EQ(module.setText("Printing/Paper size", "Letter"), CFG_OK);
        EXPECT_EQ(module.getText("Printing/Paper size"), "Letter");
        EXPECT_EQ(module.query("Printing/Paper size"), KEY_WRITABLE | KEY_EXISTS);
    }
    EXPECT_EQ(sandbox.read("Personal.Printing.xml"),
              std::string(kDeclaration) +
                  "<daxo_vemrakit>\n"
                  "  <Printing>\n"
                  "    <Margins>\n"
                  "      <Top value=\"20\"/>\n"
                  "      <Left value=\"15\"/>\n"
                  "    </Margins>\n"
                  "    <Duplex/>\n"
                  "    <twoValuesNode name=\"Paper size\" value=\"A4\"/>\n"
                  "    <Papersize value=\"Letter\"/>\n"
                  "  </Printing>\n"
                  "</daxo_vemrakit>\n");
    // The order of preference must also hold for a document loaded afresh, not just for the one
    // that was written to.
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getText("Printing/Paper size"), "Letter");
}

// A write may create elements but not a configuration file. Other has no file of its own, so
// section 0 falls back to Personal.xml and section 1 to Shared.xml, and neither is in the sandbox.
TEST_F(SetValue, KeyWithoutConfigurationFileCreatesNoFile) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());

    // Personal.xml and Shared.xml are chosen but are not there: the file system says so.
    for (unsigned section : {0u, 1u}) {
        SCOPED_TRACE(section);
        ReportLog::clear();
        EXPECT_EQ(module.setInteger("Other/Value", 1, section), CFG_FAILED);
        EXPECT_EQ(module.setText("Other/Value", "x", section), CFG_FAILED);
        EXPECT_EQ(module.deleteKey("Other/Value", section), CFG_FAILED);
        // One report for each of the three calls. ASSERT stops the test here if the count is
        // wrong, before the loop looks at the messages.
        ASSERT_EQ(ReportLog::messages().size(), 3u);
        for (const std::string& report : ReportLog::messages()) {
            // rfind with start 0 can match nowhere but at the beginning, so this is a prefix test.
            // The rest of the message is left open.
            EXPECT_EQ(report.rfind("DLLInterface $Revision: 1.2 $ 70: ", 0), 0u) << report;
        }
    }
    // Other files may be left in the directory, so names are filtered by their last four
    // characters: "Personal.xml.lock" ends in "lock" and is passed over, while a newly made
    // "Shared.xml" would be caught.
    std::set<std::string> configurationFiles;
    for (const std::string& name : namesIn(sandbox.path())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            configurationFiles.insert(name);
        }
    }
    EXPECT_EQ(configurationFiles, std::set<std::string>{"Personal.Printing.xml"});

    // A file that appeared after the module was created is not one of its files.
    sandbox.copyFixture("values-root-only.xml", "Shared.xml");
    ReportLog::clear();
    // With the file present the answer changes from CFG_FAILED with a report to CFG_NOT_FOUND
    // without one, because the module was created before the file. A file made by
    // createSectionFile is different: the module uses that one at once.
    EXPECT_EQ(module.setInteger("Other/Value", 1, 1), CFG_NOT_FOUND);
    EXPECT_EQ(module.deleteKey("Other/Value", 1), CFG_NOT_FOUND);
    EXPECT_TRUE(ReportLog::messages().empty());
    EXPECT_EQ(sandbox.read("Shared.xml"), fixture("values-root-only.xml"));
}

// The refusal depends on the root element in the file and not on the key, so a single segment and
// deeper paths get the same status and the same report.
TEST_F(SetValue, BelowARootOfAnotherNameIsRefused) {
    Sandbox sandbox;
    sandbox.copyFixture("values-settings-root.xml", "Personal.xml");
    const std::string before = sandbox.read("Personal.xml");
    Module module(sandbox.path());

    for (const char* path : {"A", "A/B", "Fresh/Key"}) {
        SCOPED_TRACE(path);
        ReportLog::clear();
        EXPECT_EQ(module.setInteger(path, 1), CFG_INVALID_ARGUMENT);
        EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{argumentReport(
                                             "Root element( daxo_vemrakit ) was not found!")});
        EXPECT_EQ(sandbox.read("Personal.xml"), before);
    }
    // Nothing is found below such a root either.
    EXPECT_EQ(module.getInteger("A", -1), -1);
}

// The paths fail for different reasons: empty segments (also "A/B/ /C", whose third segment is
// empty once spaces are removed), characters that cannot stand in a segment, and names that begin
// with a digit or a hyphen. "A/b.c" is refused too, although XML allows a dot in a name.
TEST_F(SetValue, ImpossibleElementPathIsRefusedAndAddsNothing) {
    Sandbox sandbox;
    sandbox.copyFixture("values-root-only.xml", "Personal.xml");
    const std::string before = sandbox.read("Personal.xml");
    Module module(sandbox.path());

    for (const char* path : {"A//B", "A/", "/A", "", "A/*", "A/(b", "A/b.c", "A/1abc", "A/-b",
                             "A/<b>", "A/b&c", "A/b[1]", "A\\B", "A/B/ /C"}) {
        SCOPED_TRACE(path);
        ReportLog::clear();
        EXPECT_EQ(module.setInteger(path, 1), CFG_INVALID_ARGUMENT);
        // The report quotes the path as the caller gave it, with its spaces.
        EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{argumentReport(
                                             std::string("Illegal key path: '") + path + "'")});
        EXPECT_EQ(sandbox.read("Personal.xml"), before);
    }
    // No refused write left an element behind in the module's document.
    ASSERT_EQ(module.setInteger("Z", 1), CFG_OK);
    // A successful write saves the whole document. Had a refused path such as "A//B" created its A
    // before failing, that element would appear in the file now, beside Z.
    EXPECT_EQ(sandbox.read("Personal.xml"), std::string(kDeclaration) +
                                                "<daxo_vemrakit>\n"
                                                "  <Z value=\"1\"/>\n"
                                                "</daxo_vemrakit>\n");

    // Spaces are removed, not refused.
    ASSERT_EQ(module.setInteger("A/b c", 2), CFG_OK);
    // "A/b c" and "A/bc" lead to the same element, so the value written under one is read under
    // the other.
    EXPECT_EQ(module.getInteger("A/bc"), 2);
    EXPECT_NE(sandbox.read("Personal.xml").find("<bc value=\"2\"/>"), std::string::npos);
}

// Deleting a key takes along whatever lies below its element, here C and D, while the parent A and
// the sibling E stay.
TEST_F(DeleteKey, RemovesTheWholeSubtree) {
    Sandbox sandbox;
    sandbox.copyFixture("values-subtree.xml", "Personal.xml");
    Module module(sandbox.path());

    ASSERT_EQ(module.deleteKey("A/B"), CFG_OK);
    EXPECT_EQ(sandbox.read("Personal.xml"), std::string(kDeclaration) +
                                                "<daxo_vemrakit>\n"
                                                "  <A>\n"
                                                "    <E value=\"4\"/>\n"
                                                "  </A>\n"
                                                "</daxo_vemrakit>\n");
    // The deleted keys give the caller's default and remain writable, so they could be created
    // again.
    for (const char* path : {"A/B", "A/B/C", "A/B/C/D"}) {
        EXPECT_EQ(module.getInteger(path, -1), -1) << path;
        EXPECT_EQ(module.query(path), KEY_WRITABLE) << path;
    }
    EXPECT_EQ(module.getInteger("A/E"), 4);
}

// The three paths end at different points: the first segment is missing, Answer has no children,
// and Child is found but has nothing below it. In each case the delete succeeds and the file is
// still saved.
TEST_F(DeleteKey, MissingKeySucceedsAndRewritesTheFileIndented) {
    for (const char* path : {"Nope/Missing", "Answer/Below", "Item/Child/Deeper"}) {
        SCOPED_TRACE(path);
        // Each path needs a fresh one-line file. After the first delete the file is already
        // indented, and a later delete that saved nothing would go unnoticed.
        Sandbox sandbox;
        sandbox.copyFixture("values-one-line.xml", "Personal.xml");
        Module module(sandbox.path());
        ASSERT_EQ(module.deleteKey(path), CFG_OK);
        EXPECT_EQ(sandbox.read("Personal.xml"),
                  std::string(kDeclaration) +
                      "<daxo_vemrakit>\n"
                      "  <Answer value=\"42\"/>\n"
                      "  <Plain id=\"p\"/>\n"
                      "  <Item id=\"7\" value=\"old\" note=\"n\">text<Child value=\"1\"/></Item>\n"
                      "</daxo_vemrakit>\n");
    }
}

// Delete follows the same rule as write here: it looks for a setting element, finds none, and
// succeeds as for a missing key. The read still finds the named value element.
TEST_F(DeleteKey, KeyOfANamedValueElementRemovesNothing) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());

    ASSERT_EQ(module.deleteKey("Printing/Paper size"), CFG_OK);
    EXPECT_EQ(module.getText("Printing/Paper size"), "A4");
    // The example file is already in the written form, so it comes back byte for byte.
    EXPECT_EQ(sandbox.read("Personal.Printing.xml"), fixture("values-Personal.Printing.xml"));
}

TEST_F(DeleteKey, DeletedKeyIsAnsweredAsMissing) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());
    // Makes sure that the key is there first; otherwise the checks below would pass without a
    // working delete.
    ASSERT_EQ(module.query("Printing/Margins/Top"), KEY_WRITABLE | KEY_EXISTS);

    ASSERT_EQ(module.deleteKey("Printing/Margins/Top"), CFG_OK);
    EXPECT_EQ(module.getInteger("Printing/Margins/Top", 99), 99);
    EXPECT_EQ(module.getText("Printing/Margins/Top", "default"), "default");
    // Read without a default, a missing key gives CFG_NOT_FOUND, and the caller's record must be
    // left as it was. The reads above had a default to fall back on.
    ValueRead any = readValue(module.handle(), makeKey("Printing/Margins/Top", 0, Any));
    EXPECT_EQ(any.status, CFG_NOT_FOUND);
    EXPECT_TRUE(any.untouched);
    EXPECT_EQ(module.query("Printing/Margins/Top"), KEY_WRITABLE);
    EXPECT_EQ(module.getInteger("Printing/Margins/Left"), 15);

    // Confirms that the deletion reached the file, and that the sibling Left did too.
    Module other(sandbox.path());
    EXPECT_EQ(other.getInteger("Printing/Margins/Top", 99), 99);
    EXPECT_EQ(other.getInteger("Printing/Margins/Left"), 15);
}

}  // namespace
