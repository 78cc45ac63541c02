// What the entries hand out is released by the free function the header names for it: a
// value's text by freeValue, an entry's path by freeEntry and its content text by free(), a
// change's texts by freeChange, a reading's text by freeReading, a key's file by free(). Under
// AddressSanitizer a release that does not match the allocation, or a text left unreleased,
// fails the run; here each record also shows what it was given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/watch_helpers.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// A value viewed where the document keeps it (Plain), one put together from an entity
// reference (Built), an integer, a key without a value, and a child with text.
constexpr char settings[] = R"(<?xml version="1.0"?>
<!DOCTYPE daxo_vemrakit [ <!ENTITY word "hello"> ]>
<daxo_vemrakit>
  <Plain value="as stored"/>
  <Built value="&word; world"/>
  <Number value="42"/>
  <Bare/>
  <Note>some text<Inner value="1"/></Note>
</daxo_vemrakit>
)";

char untouched[] = "untouched";

// One child as nextChild described it, its texts released as the header says.
struct Child {
    std::string path;
    std::string content;
    int32_t valueType;
};

std::vector<Child> walk(ConfigIteratorHandle iterator) {
    std::vector<Child> children;
    for (;;) {
        ConfigKey entry{};
        entry.contentText = untouched;
        entry.valueType = Any;
        if (tableV2().nextChild(iterator, &entry) != CFG_OK) {
            break;
        }
        children.push_back({entry.path, entry.contentText, entry.valueType});
        if (entry.contentText != untouched) {
            free(entry.contentText);
        }
        EXPECT_EQ(tableV2().freeEntry(iterator, &entry), CFG_OK);
    }
    EXPECT_EQ(tableV2().closeChildren(iterator), CFG_OK);
    return children;
}

// A module over a directory that holds `settings` as its personal file.
class HostRecords : public testing::Test {
  protected:
    HostRecords() : module(written(sandbox).path()) {}
    static const Sandbox& written(const Sandbox& sandbox) {
        sandbox.write("Personal.xml", settings);
        return sandbox;
    }
    Sandbox sandbox;
    Module module;
};

}  // namespace

TEST_F(HostRecords, EachValueIsReleasedByFreeValue) {
    const struct {
        const char* path;
        int32_t asked;
        int32_t type;
        const char* text;  // for Text
        int32_t integer;   // for Integer
    } cases[] = {
        {"Plain", Text, Text, "as stored", 0},     {"Built", Text, Text, "hello world", 0},
        {"Missing", Text, Text, "default", 0},     {"Number", Any, Integer, nullptr, 42},
        {"Missing", Integer, Integer, nullptr, 7}, {"Bare", Any, NoValue, nullptr, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path);
        ConfigKey key = makeKey(test.path, 0, test.asked);
        key.defaultText = "default";
        key.defaultInteger = 7;
        ConfigValue value{};
        ASSERT_EQ(tableV2().getValue(module.handle(), &key, &value), CFG_OK);
        EXPECT_EQ(value.type, test.type);
        if (test.type == Text) {
            EXPECT_STREQ(value.text, test.text);
        } else if (test.type == Integer) {
            EXPECT_EQ(value.integer, test.integer);
        }
        EXPECT_EQ(tableV2().freeValue(module.handle(), &value), CFG_OK);
    }
}

TEST_F(HostRecords, EachEntryIsReleasedByFreeEntryAndItsContentByFree) {
    ConfigIteratorHandle section = nullptr;
    ASSERT_EQ(tableV2().openSection(module.handle(), 0, &section), CFG_OK);
    const std::vector<Child> top = walk(section);
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(top[0].path, "Plain");
    EXPECT_EQ(top[0].content, untouched);
    EXPECT_EQ(top[0].valueType, Any);
    EXPECT_EQ(top[3].path, "Bare");
    EXPECT_EQ(top[3].valueType, NoValue);
    EXPECT_EQ(top[4].path, "Note");
    EXPECT_EQ(top[4].content, "some text");

    const ConfigKey note = makeKey("Note");
    ConfigIteratorHandle children = nullptr;
    ASSERT_EQ(tableV2().openChildren(module.handle(), &note, &children), CFG_OK);
    const std::vector<Child> below = walk(children);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].path, "Note/Inner");
}

TEST_F(HostRecords, EachChangeReadingAndFileIsReleasedByItsFreeFunction) {
    Watch watch(module.handle(), "");
    ASSERT_EQ(watch.status(), CFG_OK);
    ASSERT_EQ(module.setText("Plain", "changed"), CFG_OK);
    ASSERT_EQ(module.deleteKey("Number"), CFG_OK);
    // drain() releases every change with freeChange.
    const std::vector<ReportedChange> changes = watch.gatherUntil(
        [](const std::vector<ReportedChange>& gathered) { return gathered.size() >= 2; });
    EXPECT_EQ(changes,
              (std::vector<ReportedChange>{removed("Number"), changed("Plain", "changed")}));

    const ConfigKey plain = makeKey("Plain");
    ConfigValueReading reading{};
    ASSERT_EQ(tableV2().readValue(module.handle(), &plain, &reading), CFG_OK);
    EXPECT_STREQ(reading.text, "changed");
    EXPECT_EQ(tableV2().freeReading(module.handle(), &reading), CFG_OK);

    char* file = nullptr;
    ASSERT_EQ(tableV2().keyFile(module.handle(), &plain, &file), CFG_OK);
    EXPECT_EQ(std::string(file), sandbox.file("Personal.xml"));
    free(file);
}
