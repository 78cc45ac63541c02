// What a stored value is, through the second table's readValue: the stored text and its
// integer reading from one read, the canonical form told apart from the texts that getValue
// also reads as numbers, and readValue's arguments, missing keys and reports.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

using namespace vemra_test;

namespace {

struct ReadingCase {
    // The "value" attribute; none for an element without one.
    std::optional<std::string> stored;
    // CFG_READING_INTEGER, CFG_READING_CANONICAL as they must be set.
    int32_t reading;
    int32_t integer;
};

std::string fileOf(const std::vector<ReadingCase>& rows) {
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <R>\n";
    for (size_t index = 0; index < rows.size(); ++index) {
        content += "    <v" + std::to_string(index);
        if (rows[index].stored) {
            content += " value=\"" + *rows[index].stored + "\"";
        }
        content += "/>\n";
    }
    return content + "  </R>\n</daxo_vemrakit>\n";
}

// A record as a host prepares it: values no call writes.
ConfigValueReading preparedReading() {
    ConfigValueReading reading;
    std::memset(&reading, 0x5e, sizeof reading);
    reading.text = untouchedText();
    return reading;
}

bool untouched(const ConfigValueReading& reading) {
    const ConfigValueReading before = preparedReading();
    return std::memcmp(&reading, &before, sizeof reading) == 0;
}

constexpr int32_t integerText = CFG_READING_INTEGER;
constexpr int32_t canonical = CFG_READING_INTEGER | CFG_READING_CANONICAL;

}  // namespace

TEST(ReadValue, GivesTheStoredTextWithTheIntegerReadingGetValueGives) {
    const std::vector<ReadingCase> rows = {
        {"42", canonical, 42},
        {"0", canonical, 0},
        {"-7", canonical, -7},
        {"2147483647", canonical, INT_MAX},
        {"-2147483648", canonical, INT_MIN},
        // Integer text that is not the canonical form of its number.
        {"007", integerText, 7},
        {"+7", integerText, 7},
        {"-0", integerText, 0},
        {"00", integerText, 0},
        {"2147483648", integerText, INT_MAX},
        {"-99999999999", integerText, INT_MIN},
        // No integer text at all.
        {"", 0, 0},
        {" 42", 0, 0},
        {"42 ", 0, 0},
        {"0x1A", 0, 0},
        {"1.5", 0, 0},
        {"-", 0, 0},
        {"seven", 0, 0},
        {"Größe", 0, 0},
    };
    Sandbox sandbox;
    sandbox.write("Personal.xml", fileOf(rows));
    Module module(sandbox.path());
    for (size_t index = 0; index < rows.size(); ++index) {
        const ReadingCase& row = rows[index];
        SCOPED_TRACE("stored '" + *row.stored + "'");
        const std::string path = "R/v" + std::to_string(index);
        const ConfigKey key = makeKey(path.c_str());
        ConfigValueReading reading = preparedReading();
        ASSERT_EQ(tableV2().readValue(module.handle(), &key, &reading), CFG_OK);
        EXPECT_EQ(reading.valueType, CFG_TEXT);
        ASSERT_NE(reading.text, nullptr);
        EXPECT_EQ(std::string(reading.text), *row.stored);
        EXPECT_EQ(reading.reading, row.reading);
        EXPECT_EQ(reading.integer, row.integer);
        EXPECT_EQ(tableV2().freeReading(module.handle(), &reading), CFG_OK);

        // The integer reading is the one getValue gives, so the two never disagree.
        const ValueRead any = readValue(module.handle(), makeKey(path.c_str(), 0, CFG_ANY));
        ASSERT_EQ(any.status, CFG_OK);
        EXPECT_EQ(any.record.type == CFG_INTEGER, (row.reading & CFG_READING_INTEGER) != 0);
        if (any.record.type == CFG_INTEGER) {
            EXPECT_EQ(any.record.integer, row.integer);
        }
    }
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST(ReadValue, KeysWithoutValueNamedValuesAndMissingKeys) {
    Sandbox sandbox;
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<daxo_vemrakit><Empty/><Size value=\"12\"/>"
                  "<Printing><twoValuesNode name=\"Paper size\" value=\"A4\"/></Printing>"
                  "</daxo_vemrakit>\n");
    Module module(sandbox.path());

    ConfigKey key = makeKey("Empty");
    ConfigValueReading reading = preparedReading();
    ASSERT_EQ(tableV2().readValue(module.handle(), &key, &reading), CFG_OK);
    EXPECT_EQ(reading.valueType, CFG_NO_VALUE);
    EXPECT_EQ(reading.text, nullptr);
    EXPECT_EQ(reading.reading, 0);
    EXPECT_EQ(tableV2().freeReading(module.handle(), &reading), CFG_OK);

    key = makeKey("Printing/Paper size");
    reading = preparedReading();
    ASSERT_EQ(tableV2().readValue(module.handle(), &key, &reading), CFG_OK);
    ASSERT_NE(reading.text, nullptr);
    EXPECT_EQ(std::string(reading.text), "A4");
    tableV2().freeReading(module.handle(), &reading);

    // A missing key is not found and not reported; the defaults of the key record are not
    // read, and the record stays as it was.
    for (const char* missing : {"Nothing", "Size/Below", "Printing/Other size"}) {
        SCOPED_TRACE(missing);
        key = makeKey(missing, 0, CFG_TEXT);
        key.defaultText = "default";
        reading = preparedReading();
        EXPECT_EQ(tableV2().readValue(module.handle(), &key, &reading), CFG_NOT_FOUND);
        EXPECT_TRUE(untouched(reading));
    }
    EXPECT_TRUE(ReportLog::messages().empty());

    // A file that is not there fails as getValue fails, with the same report.
    key = makeKey("Anything", 1, CFG_INTEGER);
    reading = preparedReading();
    const ConfigStatus status = tableV2().readValue(module.handle(), &key, &reading);
    EXPECT_TRUE(untouched(reading));
    EXPECT_EQ(status, readValue(module.handle(), key).status);
    ASSERT_EQ(ReportLog::messages().size(), 2u);
    EXPECT_EQ(ReportLog::messages()[0], ReportLog::messages()[1]);
}

TEST(ReadValue, RefusesBadArgumentsLeavingTheRecordAsItWas) {
    Sandbox sandbox;
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<daxo_vemrakit><A value=\"1\"/></daxo_vemrakit>\n");
    Module module(sandbox.path());
    ConfigKey key = makeKey("A");
    ConfigValueReading reading = preparedReading();
    EXPECT_EQ(tableV2().readValue(nullptr, &key, &reading), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().readValue(module.handle(), nullptr, &reading), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().readValue(module.handle(), &key, nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().freeReading(nullptr, &reading), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().freeReading(module.handle(), nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(ReportLog::messages().empty());

    // A section that does not exist is refused and reported, as getValue refuses it.
    ReportLog::clear();
    key = makeKey("A", 5);
    EXPECT_EQ(tableV2().readValue(module.handle(), &key, &reading), CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(untouched(reading));
    ASSERT_EQ(ReportLog::messages().size(), 1u);
    const ValueRead getValue = readValue(module.handle(), makeKey("A", 5));
    EXPECT_EQ(getValue.status, CFG_INVALID_ARGUMENT);
    ASSERT_EQ(ReportLog::messages().size(), 2u);
    EXPECT_EQ(ReportLog::messages()[0], ReportLog::messages()[1]);

    // A key without a path fails as getValue fails for it.
    ReportLog::clear();
    key = makeKey(nullptr);
    EXPECT_EQ(tableV2().readValue(module.handle(), &key, &reading),
              readValue(module.handle(), key).status);
    EXPECT_TRUE(untouched(reading));
}
