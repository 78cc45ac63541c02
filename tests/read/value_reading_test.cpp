// Reading values through the entry table: the conversion of the stored text by the requested
// type, defaults of missing keys, named value elements, the query flags and the lock file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

using namespace vemra_test;

namespace {

// The ways in which a read that returned CFG_OK may leave the record. A failing status has no
// entry here, because expectOutcome demands CFG_OK before it looks at the outcome.
enum class Outcome { IntegerValue, TextValue, NoValueType, Untouched };

// One row of the conversion table. It is an aggregate filled by position, so the order of the
// fields matters. The last two have defaults, so a row may stop after its outcome. A text row
// writes 0 for the integer only to reach the text behind it.
struct ReadCase {
    // The "value" attribute of the element; none for an element without one.
    std::optional<std::string> stored;
    // A plain int, so that rows can also pass bare numbers such as 9 and -1.
    int valueType;
    Outcome outcome;
    // Compared only for IntegerValue, as the text below is only for TextValue. A value given in
    // another kind of row is ignored.
    int integer = 0;
    std::string text = {};
};

// Names the row in a failure message. The quotes keep an empty stored text, shown as '', apart
// from an element that has no value at all.
std::string describe(const ReadCase& row) {
    return "stored " + (row.stored ? "'" + *row.stored + "'" : std::string("(no value)")) +
           " read with valueType " + std::to_string(row.valueType);
}

// A personal file holding one element per case, "Read/v<index>", in the table's order.
std::string fileOfCases(const std::vector<ReadCase>& rows) {
    // The root element is not part of a key's path: the element v0 inside Read is reached as
    // "Read/v0".
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <Read>\n";
    for (size_t index = 0; index < rows.size(); ++index) {
        content += "    <v" + std::to_string(index);
        // Asks whether there is a value, not whether it is empty: "" writes value="" and is
        // expected to read as empty text, while nullopt writes no attribute and is expected to
        // read as NoValue.
        if (rows[index].stored) {
            // The text goes into the XML unescaped, so a row must not contain a double quote, an
            // ampersand or a less-than sign.
            content += " value=\"" + *rows[index].stored + "\"";
        }
        content += "/>\n";
    }
    return content + "  </Read>\n</daxo_vemrakit>\n";
}

// Compares a finished read with its row. The ASSERT leaves only this function, so after a wrong
// status the caller still goes on to the next row.
void expectOutcome(const ReadCase& row, const ValueRead& read) {
    ASSERT_EQ(read.status, CFG_OK);
    switch (row.outcome) {
        case Outcome::IntegerValue:
            EXPECT_EQ(read.record.type, Integer);
            EXPECT_EQ(read.record.integer, row.integer);
            break;
        case Outcome::TextValue:
            EXPECT_EQ(read.record.type, Text);
            EXPECT_EQ(read.text, row.text);
            break;
        case Outcome::NoValueType:
            // Only the type is written: the value member keeps what the host had there.
            EXPECT_EQ(read.record.type, NoValue);
            EXPECT_EQ(read.record.text, untouchedText());
            break;
        case Outcome::Untouched:
            EXPECT_TRUE(read.untouched) << "type " << read.record.type;
            break;
    }
}

// Shared by both suites below: the two aliases give one fixture two suite names, so tests can be
// filtered by the call they exercise.
struct ReadFixture : ::testing::Test {
    // The log is reached through static functions and outlives a single test. Without clearing it,
    // reports from an earlier test would break the checks that expect none.
    void SetUp() override { ReportLog::clear(); }
};

using GetValue = ReadFixture;
using QueryKey = ReadFixture;

TEST_F(GetValue, ConvertsTheStoredTextAsTheRequestedTypeAsks) {
    // For "42", the requests NoValue, 9 and -1 give the same result as Any: the integer if the
    // whole text is one, otherwise the text. Only Integer and Text narrow the result.
    const std::vector<ReadCase> rows = {
        {"42", Integer, Outcome::IntegerValue, 42},
        {"42", Text, Outcome::TextValue, 0, "42"},
        {"42", Any, Outcome::IntegerValue, 42},
        {"42", NoValue, Outcome::IntegerValue, 42},
        {"42", 9, Outcome::IntegerValue, 42},
        {"42", -1, Outcome::IntegerValue, 42},
        // Asked for an integer, a text that is none succeeds without giving anything.
        {"4x", Integer, Outcome::Untouched},
        {"4x", Any, Outcome::TextValue, 0, "4x"},
        {"4x", Text, Outcome::TextValue, 0, "4x"},
        {"+7", Any, Outcome::IntegerValue, 7},
        {"-0", Any, Outcome::IntegerValue, 0},
        {"007", Any, Outcome::IntegerValue, 7},
        {"-12", Integer, Outcome::IntegerValue, -12},
        {" 42", Any, Outcome::TextValue, 0, " 42"},
        {"42 ", Any, Outcome::TextValue, 0, "42 "},
        {"0x1A", Any, Outcome::TextValue, 0, "0x1A"},
        {"1.5", Any, Outcome::TextValue, 0, "1.5"},
        {"+-5", Any, Outcome::TextValue, 0, "+-5"},
        {"-", Any, Outcome::TextValue, 0, "-"},
        {"", Any, Outcome::TextValue, 0, ""},
        {"", Integer, Outcome::Untouched},
        {" 42", Integer, Outcome::Untouched},
        // Integer text saturates at the 32-bit limits, also where long is wider.
        {"2147483647", Integer, Outcome::IntegerValue, INT_MAX},
        {"2147483648", Integer, Outcome::IntegerValue, INT_MAX},
        {"99999999999", Integer, Outcome::IntegerValue, INT_MAX},
        {"99999999999", Any, Outcome::IntegerValue, INT_MAX},
        {"-2147483648", Integer, Outcome::IntegerValue, INT_MIN},
        {"-2147483649", Integer, Outcome::IntegerValue, INT_MIN},
        {"-99999999999", Integer, Outcome::IntegerValue, INT_MIN},
        {"-99999999999", Any, Outcome::IntegerValue, INT_MIN},
        {"99999999999999999999999", Any, Outcome::IntegerValue, INT_MAX},
        // An element without a value is NoValue, whatever the host asks for.
        {std::nullopt, Any, Outcome::NoValueType},
        {std::nullopt, Integer, Outcome::NoValueType},
        {std::nullopt, Text, Outcome::NoValueType},
        {std::nullopt, NoValue, Outcome::NoValueType},
        {std::nullopt, 9, Outcome::NoValueType},
    };
    Sandbox sandbox;
    // The file must be written before the module is created: a file that appears later is not
    // found, as the AddedAfterCreate case below shows.
    sandbox.write("Personal.xml", fileOfCases(rows));
    Module module(sandbox.path());
    for (size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(describe(rows[index]));
        // A named string, so that the characters behind c_str() are still there when the key is
        // read.
        std::string path = "Read/v" + std::to_string(index);
        ConfigKey key = makeKey(path.c_str(), 0, rows[index].valueType);
        // No row expects -777 or "default", so a read that wrongly fell back to a default cannot
        // pass for a converted value.
        key.defaultInteger = -777;
        key.defaultText = "default";
        expectOutcome(rows[index], readValue(module.handle(), key));
    }
    // Checked once for the whole table, so it also covers rows such as "4x" read as Integer: a
    // text that does not convert is not reported.
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(GetValue, MissingKeyOfAnExistingFileTakesTheDefaultOfTheRequestedType) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());

    // A missing leaf below an existing element, and a missing element chain.
    for (const char* path : {"Printing/Margins/Bottom", "Printing/Colour/Mode"}) {
        SCOPED_TRACE(path);
        ConfigKey key = makeKey(path, 0, Integer);
        key.defaultInteger = 5;
        ValueRead integer = readValue(module.handle(), key);
        ASSERT_EQ(integer.status, CFG_OK);
        EXPECT_EQ(integer.record.type, Integer);
        EXPECT_EQ(integer.record.integer, 5);

        // A static array with an address of its own, so that the returned pointer can be compared
        // with it below. Equal characters alone would not show whether the default was copied.
        static const char defaultText[] = "abc";
        key = makeKey(path, 0, Text);
        key.defaultText = defaultText;
        ValueRead text = readValue(module.handle(), key);
        ASSERT_EQ(text.status, CFG_OK);
        EXPECT_EQ(text.record.type, Text);
        EXPECT_EQ(text.text, "abc");
        // The host releases the result with freeValue: it must be the module's own array.
        EXPECT_NE(text.record.text, defaultText);

        // The braces turn the enumerators into int, because the list must have a single element
        // type. Both defaults are set for these reads, yet neither is taken, as the requested type
        // does not say which one to use.
        for (int valueType : {int{Any}, int{NoValue}, 9}) {
            key = makeKey(path, 0, valueType);
            key.defaultInteger = 5;
            key.defaultText = defaultText;
            ValueRead other = readValue(module.handle(), key);
            EXPECT_EQ(other.status, CFG_NOT_FOUND) << "valueType " << valueType;
            EXPECT_TRUE(other.untouched) << "valueType " << valueType;
        }
    }
    EXPECT_TRUE(ReportLog::messages().empty());
}

// Each row gets a new sandbox and module, and changes the directory only once the module exists.
// All reads carry both defaults, so a default taken by mistake would show as a touched record.
TEST_F(GetValue, MissingConfigurationFileNeverGivesTheDefault) {
    enum class Setup { NeverThere, AddedAfterCreate, RemovedAfterCreate };
    struct Row {
        const char* description;
        Setup setup;
        // The rows pair section 0 with the personal file and section 1 with Shared.xml, so section
        // and file must be changed together.
        unsigned section;
        const char* file;
        ConfigStatus status;
    };
    // A file missing on disk fails as the file system reports it; one on disk that the module
    // never indexed is not found. Neither is a missing key.
    for (const Row& row :
         {Row{"never there", Setup::NeverThere, 1, "Shared.xml", CFG_FAILED},
          Row{"added after create", Setup::AddedAfterCreate, 1, "Shared.xml", CFG_NOT_FOUND},
          Row{"removed after create", Setup::RemovedAfterCreate, 0, "Personal.Printing.xml",
              CFG_FAILED}}) {
        SCOPED_TRACE(row.description);
        Sandbox sandbox;
        sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
        Module module(sandbox.path());
        // NeverThere needs no branch: Shared.xml is simply not created.
        if (row.setup == Setup::AddedAfterCreate) {
            sandbox.copyFixture("values-root-only.xml", row.file);
        } else if (row.setup == Setup::RemovedAfterCreate) {
            // Were the removal to fail unnoticed, the file would still be there and its missing
            // key would take the default.
            ASSERT_EQ(unlink(sandbox.file(row.file).c_str()), 0);
        }
        for (int valueType : {Integer, Text, Any}) {
            SCOPED_TRACE(valueType);
            // Cleared for each type, because exactly one report is expected per failing read.
            ReportLog::clear();
            ConfigKey key = makeKey("Printing/Margins/Bottom", row.section, valueType);
            key.defaultInteger = 5;
            key.defaultText = "abc";
            ValueRead read = readValue(module.handle(), key);
            EXPECT_EQ(read.status, row.status);
            EXPECT_TRUE(read.untouched);
            if (row.status == CFG_NOT_FOUND) {
                EXPECT_TRUE(ReportLog::messages().empty());
            } else {
                // An ASSERT, since front() on an empty log would be undefined behaviour.
                ASSERT_EQ(ReportLog::messages().size(), 1u);
                const std::string& report = ReportLog::messages().front();
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix.
                EXPECT_EQ(report.rfind("DLLInterface $Revision: 1.2 $ 70: ", 0), 0u) << report;
                EXPECT_NE(report.find(sandbox.file(row.file)), std::string::npos) << report;
            }
        }
        // The read must not create the file it misses: afterwards it exists only where this test
        // put it.
        EXPECT_EQ(sandbox.exists(row.file), row.setup == Setup::AddedAfterCreate);
    }
}

TEST_F(GetValue, MissingKeyReadAsTextWithoutDefaultTextIsRefused) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());

    ConfigKey key = makeKey("Printing/Margins/Bottom", 0, Text);
    key.defaultText = nullptr;
    ValueRead read = readValue(module.handle(), key);
    EXPECT_EQ(read.status, CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(read.untouched);
    EXPECT_EQ(ReportLog::messages(),
              std::vector<std::string>{argumentReport("Default text is missing.")});

    // An existing key needs no default, so the same record reads its value.
    ReportLog::clear();
    // Only the path changes and the default text stays null, so the refusal above depends on the
    // key being missing, not on the null pointer alone.
    key.path = "Printing/Margins/Top";
    read = readValue(module.handle(), key);
    EXPECT_EQ(read.status, CFG_OK);
    EXPECT_EQ(read.text, "20");
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(GetValue, NamedValueElementIsReadButDoesNotMakeTheKeyExist) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());

    for (int valueType : {Text, Any}) {
        // An XML element name cannot contain a space, so "Paper size" can only be found through an
        // element's name attribute. "A4" is no integer, so Any gives text as well.
        ValueRead read = readValue(module.handle(), makeKey("Printing/Paper size", 0, valueType));
        ASSERT_EQ(read.status, CFG_OK);
        EXPECT_EQ(read.record.type, Text);
        EXPECT_EQ(read.text, "A4");
    }
    // The reads above succeed, yet KEY_EXISTS is not set: a caller cannot use the query to predict
    // whether a read will find a value.
    EXPECT_EQ(module.query("Printing/Paper size"), KEY_WRITABLE);
}

TEST_F(QueryKey, GivesExistenceAndWritabilityWithoutChangingTheFile) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    std::string before = sandbox.read("Personal.Printing.xml");
    struct stat statusBefore;
    // Taken before the module is created, so the comparison covers its creation as well as the
    // queries. The time of change also catches a rewrite with identical bytes, which comparing the
    // contents would miss.
    ASSERT_EQ(stat(sandbox.file("Personal.Printing.xml").c_str(), &statusBefore), 0);
    Module module(sandbox.path());

    struct Row {
        const char* path;
        int flags;
    };
    for (const Row& row :
         {Row{"Printing/Margins/Top", KEY_WRITABLE | KEY_EXISTS},
          Row{"Printing/Duplex", KEY_WRITABLE | KEY_EXISTS},
          Row{"Printing", KEY_WRITABLE | KEY_EXISTS}, Row{"Printing/Margins/Bottom", KEY_WRITABLE},
          Row{"Printing/Paper size", KEY_WRITABLE}}) {
        EXPECT_EQ(module.query(row.path), row.flags) << row.path;
    }
    EXPECT_EQ(sandbox.read("Personal.Printing.xml"), before);
    struct stat statusAfter;
    ASSERT_EQ(stat(sandbox.file("Personal.Printing.xml").c_str(), &statusAfter), 0);
    EXPECT_EQ(statusAfter.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(GetValue, LeavesAnEmptyLockFileBesideTheConfigurationFile) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Shared.xml");
    Module module(sandbox.path());
    // Checked after the module is created, so the lock file found below comes from the read and
    // not from opening the directory.
    ASSERT_FALSE(sandbox.exists("Shared.xml.lock"));

    EXPECT_EQ(module.getInteger("Printing/Margins/Top", -1, 1), 20);
    ASSERT_TRUE(sandbox.exists("Shared.xml.lock"));
    EXPECT_EQ(sandbox.read("Shared.xml.lock"), "");
    // Nothing else appears beside the file.
    EXPECT_FALSE(sandbox.exists("Personal.xml.lock"));
}

// Counterpart of the test above: with the same file and section, querying an existing and a
// missing key leaves no lock file, whereas a single read does.
TEST_F(QueryKey, CreatesNoLockFile) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Shared.xml");
    Module module(sandbox.path());

    EXPECT_EQ(module.query("Printing/Margins/Top", 1), KEY_WRITABLE | KEY_EXISTS);
    EXPECT_EQ(module.query("Printing/Margins/Bottom", 1), KEY_WRITABLE);
    EXPECT_FALSE(sandbox.exists("Shared.xml.lock"));
}

}  // namespace
