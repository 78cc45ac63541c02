// Modules made with CFG_OPTION_WRITE_AS_READ (second table): a write changes what a read of
// the key finds, a delete removes everything a read could find, and a new key whose last
// segment no element name can hold as written becomes a named value element, through setValue,
// deleteKey and batches alike. A module without the option keeps the first table's rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ContextReportLog;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::tableV2;

// Each part serves a rule tested below: two named value elements beside a setting element, two App
// groups holding the same path, where a read takes the first value "1", and a group whose child
// has the name of the root element, which ends a lookup. Changing it also changes the counts in
// the tests, such as the two named value elements.
const std::string fixtureFile = vemra_test::configText(
    "<Printing><twoValuesNode name=\"Paper size\" value=\"A4\"/><Duplex value=\"0\"/>"
    "<twoValuesNode name=\"Version 1.2\" value=\"old\"/></Printing>"
    "<App><Top value=\"1\"/></App><App><Top value=\"2\"/></App>"
    "<Stopped><daxo_vemrakit/></Stopped>");

// A module of the second table made with `options`, destroyed at the end of the scope.
class OptionModule {
  public:
    // A failed creation is recorded with EXPECT, because the ASSERT macros return from the
    // function and cannot be used in a constructor. The module gets the address of log_ as its
    // report context, so this object must stay in place as long as the module lives.
    OptionModule(const std::string& directory, uint32_t options) {
        EXPECT_EQ(tableV2().createWithOptions(directory.c_str(), ContextReportLog::report, &log_,
                                              options, &handle_),
                  CFG_OK);
    }
    // A copy would destroy the same handle a second time, and the module would still report into
    // the log of the first object.
    OptionModule(const OptionModule&) = delete;
    OptionModule& operator=(const OptionModule&) = delete;
    // The handle is null when creation failed, and then there is nothing to destroy. The body runs
    // before the members are destroyed, so log_ is still valid if the module reports while it is
    // being destroyed.
    ~OptionModule() {
        if (handle_ != nullptr) {
            tableV2().destroy(handle_);
        }
    }
    ConfigModuleHandle handle() const { return handle_; }
    const ContextReportLog& log() const { return log_; }

    // The record borrows the characters of text, which live until the call returns. Section and
    // value type of the key are left at the defaults of makeKey.
    ConfigStatus setText(const std::string& path, const std::string& text) {
        const ConfigKey key = makeKey(path.c_str());
        ConfigValue value{};
        value.type = Text;
        value.text = text.c_str();
        return tableV2().setValue(handle_, &key, &value);
    }
    ConfigStatus remove(const std::string& path) {
        const ConfigKey key = makeKey(path.c_str());
        return tableV2().deleteKey(handle_, &key);
    }
    // One change per call, as a batch of it.
    ConfigStatus batchText(const std::string& path, const std::string& text) {
        // Zeroed first, so the fields not set here have a defined value. The operation decides how
        // the change is read: this one needs a value, a delete just a key.
        ConfigChange change{};
        change.key = makeKey(path.c_str());
        change.value.type = Text;
        change.value.text = text.c_str();
        change.operation = CFG_CHANGE_SET;
        return tableV2().applyChanges(handle_, &change, 1);
    }
    // The value stays zeroed, since CFG_CHANGE_DELETE is meant to need nothing but the key.
    ConfigStatus batchRemove(const std::string& path) {
        ConfigChange change{};
        change.key = makeKey(path.c_str());
        change.operation = CFG_CHANGE_DELETE;
        return tableV2().applyChanges(handle_, &change, 1);
    }

  private:
    ContextReportLog log_;
    ConfigModuleHandle handle_ = nullptr;
};

// The entries that write: one call, or a batch of that one change.
enum class Entry { call, batch };
// The tests loop over both entries with the same cases, so a rule that held in setValue or
// deleteKey but not in applyChanges would fail under the second one.
const Entry entries[] = {Entry::call, Entry::batch};

// The search goes on one character after the last hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa". A part such as "<Top" also matches longer element names that begin with
// it.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A write first looks for what a read of the key would find and changes that in place. When there
// is nothing, the last segment decides: a usable element name becomes an element, any other
// becomes a named value element below the parent.
TEST(WriteAsRead, AWriteChangesWhatAReadFinds) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        // What the saved file holds afterwards, and what it no longer holds.
        std::vector<std::string> holds;
        // Mostly the signs of the other rule: "Papersize" or "Mediatype" would mean that the space
        // was removed and a plain element added beside or instead of the named one.
        std::vector<std::string> holdsNot;
        // The named value elements of the file afterwards (two before).
        size_t namedValues;
    };
    // Two cases stand out. Below Stopped the new element must come before the child named like the
    // root, because a lookup ends there and would miss anything after it; the expected text spans
    // both lines to fix that order. "Lonely key" has no parent segment, so it becomes the element
    // Lonelykey, and the count of named value elements stays at two.
    const Case cases[] = {
        {"a named value element",
         "Printing/Paper size",
         "US Letter",
         {"<twoValuesNode name=\"Paper size\" value=\"US Letter\"/>"},
         {"Papersize", "A4"},
         2},
        {"a named value element whose name holds a dot",
         "Printing/Version 1.2",
         "new",
         {"<twoValuesNode name=\"Version 1.2\" value=\"new\"/>"},
         {"Version1", "\"old\""},
         2},
        {"a setting element", "Printing/Duplex", "1", {"<Duplex value=\"1\"/>"}, {}, 2},
        {"a new key with a space",
         "Printing/Media type",
         "Plain",
         {"<twoValuesNode name=\"Media type\" value=\"Plain\"/>"},
         {"Mediatype"},
         3},
        {"a new key with a parenthesis, below a new parent",
         "Window/Size (px)",
         "10",
         {"<Window>", "<twoValuesNode name=\"Size (px)\" value=\"10\"/>"},
         {},
         3},
        {"a new key that is no XML name",
         "App/1st",
         "x",
         {"<twoValuesNode name=\"1st\" value=\"x\"/>"},
         {},
         3},
        {"a new key below a child named like the root element, which ends the lookup",
         "Stopped/A b",
         "y",
         {"<twoValuesNode name=\"A b\" value=\"y\"/>\n    <daxo_vemrakit/>"},
         {},
         3},
        {"a new plain key",
         "New/Key",
         "z",
         {"<New>", "<Key value=\"z\"/>"},
         {"twoValuesNode name=\"Key\""},
         2},
        {"a new key with a space and no parent",
         "Lonely key",
         "w",
         {"<Lonelykey value=\"w\"/>"},
         {},
         2},
    };
    for (const Entry entry : entries) {
        for (const Case& write : cases) {
            SCOPED_TRACE(std::string(entry == Entry::call ? "setValue" : "applyChanges") + ": " +
                         write.name);
            Sandbox sandbox;
            sandbox.write("Personal.xml", fixtureFile);
            {
                // The inner scope destroys the module before the file is read back.
                OptionModule module(sandbox.path(), CFG_OPTION_WRITE_AS_READ);
                ASSERT_EQ(entry == Entry::call ? module.setText(write.key, write.value)
                                               : module.batchText(write.key, write.value),
                          CFG_OK);
                EXPECT_TRUE(module.log().calls.empty());
            }
            const std::string saved = sandbox.read("Personal.xml");
            for (const std::string& part : write.holds) {
                EXPECT_NE(saved.find(part), std::string::npos) << part << " in\n" << saved;
            }
            for (const std::string& part : write.holdsNot) {
                EXPECT_EQ(saved.find(part), std::string::npos) << part << " in\n" << saved;
            }
            // Every other key as it was, and the key reads back, also through the first table.
            Module reader(sandbox.path());
            // This reader is made without the option, so the file must also make sense to modules
            // that keep the first table's rules.
            EXPECT_EQ(reader.getText(write.key), write.value);
            // The fixture has two App groups. "1" comes from the first, so the write neither
            // changed that value nor put another one in front of it.
            EXPECT_EQ(reader.getText("App/Top"), "1");
            // The first case writes this very key, so it alone may no longer read A4.
            if (write.key != "Printing/Paper size") {
                EXPECT_EQ(reader.getText("Printing/Paper size"), "A4");
            }
            // Catches a second named value element of the same name: a write to "Paper size" that
            // added one in place of changing it would give three here, and not two.
            EXPECT_EQ(occurrences(saved, "<twoValuesNode"), write.namedValues) << saved;
        }
    }
}

// Removing just the first match would not be enough. With one Top gone, a read of App/Top would go
// on to the second group and find "2", so the deleted key would seem to come back with another
// value.
TEST(WriteAsRead, ADeleteRemovesEverythingAReadCouldFind) {
    struct Case {
        const char* name;
        std::string key;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    // Deleting App/Top empties both groups but keeps them as <App/>, whereas deleting App takes
    // both groups away. The kept parts show that neighbours are not touched.
    const Case cases[] = {
        {"a named value element", "Printing/Paper size", {"Paper size"}, {"Version 1.2", "Duplex"}},
        {"elements of one path in two parents", "App/Top", {"<Top"}, {"<App/>", "Paper size"}},
        {"a whole group", "App", {"<App"}, {"Paper size"}},
    };
    for (const Entry entry : entries) {
        for (const Case& removal : cases) {
            SCOPED_TRACE(std::string(entry == Entry::call ? "deleteKey" : "applyChanges") + ": " +
                         removal.name);
            Sandbox sandbox;
            sandbox.write("Personal.xml", fixtureFile);
            {
                OptionModule module(sandbox.path(), CFG_OPTION_WRITE_AS_READ);
                ASSERT_EQ(entry == Entry::call ? module.remove(removal.key)
                                               : module.batchRemove(removal.key),
                          CFG_OK);
                // The module itself reads nothing of it any more.
                const ConfigKey key = makeKey(removal.key.c_str(), 0, Text);
                ConfigValue value{};
                // With a default in the key, a missing value is answered with CFG_OK and that
                // default, so the text shows that nothing was found.
                ConfigKey withDefault = key;
                withDefault.defaultText = "(missing)";
                ASSERT_EQ(tableV2().getValue(module.handle(), &withDefault, &value), CFG_OK);
                EXPECT_STREQ(value.text, "(missing)");
                // The text is compared before this call, because the record's content belongs to
                // the module's side and must not be used once it is freed. The module has to be
                // alive for it too.
                tableV2().freeValue(module.handle(), &value);
            }
            const std::string saved = sandbox.read("Personal.xml");
            for (const std::string& part : removal.gone) {
                EXPECT_EQ(saved.find(part), std::string::npos) << part << " in\n" << saved;
            }
            for (const std::string& part : removal.kept) {
                EXPECT_NE(saved.find(part), std::string::npos) << part << " in\n" << saved;
            }
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getText(removal.key), "<none>");
        }
    }
}

// An open iterator keeps the document it walks: the writes go to a copy, and find there what
// a read finds.
TEST(WriteAsRead, WritesWhileAnIteratorIsOpenFindWhatAReadFinds) {
    // Covers the three kinds of change while the iterator is open: replacing a value, adding a
    // named value element and removing one. Each write has to find its element in the copy, not in
    // the document the iterator holds.
    Sandbox sandbox;
    sandbox.write("Personal.xml", fixtureFile);
    {
        OptionModule module(sandbox.path(), CFG_OPTION_WRITE_AS_READ);
        const ConfigKey parent = makeKey("Printing");
        ConfigIteratorHandle iterator = nullptr;
        ASSERT_EQ(tableV2().openChildren(module.handle(), &parent, &iterator), CFG_OK);
        // These are EXPECT checks on purpose of order: a failing ASSERT would leave the test at
        // once, and the module would be destroyed with the iterator still open.
        EXPECT_EQ(module.setText("Printing/Paper size", "US Letter"), CFG_OK);
        EXPECT_EQ(module.setText("Printing/Media type", "Plain"), CFG_OK);
        EXPECT_EQ(module.remove("Printing/Version 1.2"), CFG_OK);
        EXPECT_EQ(tableV2().closeChildren(iterator), CFG_OK);
    }
    const std::string saved = sandbox.read("Personal.xml");
    EXPECT_NE(saved.find("<twoValuesNode name=\"Paper size\" value=\"US Letter\"/>"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<twoValuesNode name=\"Media type\" value=\"Plain\"/>"), std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("Version 1.2"), std::string::npos) << saved;
    // This element would show that the write to the copy had fallen back to the first table's
    // rule.
    EXPECT_EQ(saved.find("Papersize"), std::string::npos) << saved;
}

// Without the option, through either table, a write keeps the first table's rules: a setting
// element beside the named value element, and a delete of one element.
TEST(WriteAsRead, WithoutTheOptionWritesFollowTheFirstTable) {
    // The same fixture and keys as above with options 0 give the opposite result: Papersize is
    // added while A4 stays, and one of the two Top elements survives the delete.
    Sandbox sandbox;
    sandbox.write("Personal.xml", fixtureFile);
    {
        OptionModule module(sandbox.path(), 0);
        ASSERT_EQ(module.setText("Printing/Paper size", "US Letter"), CFG_OK);
        ASSERT_EQ(module.remove("App/Top"), CFG_OK);
    }
    const std::string saved = sandbox.read("Personal.xml");
    EXPECT_NE(saved.find("<Papersize value=\"US Letter\"/>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("value=\"A4\""), std::string::npos) << saved;
    EXPECT_EQ(occurrences(saved, "<Top"), 1u) << saved;
}

TEST(WriteAsRead, AnUnknownOptionIsRefused) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", fixtureFile);
    ContextReportLog log;
    // Unknown bits are tried at the low end, at the top bit, and together with the known option,
    // which must not let the unknown one pass.
    for (const uint32_t options : {0x4u, 0x80000000u, CFG_OPTION_WRITE_AS_READ | 0x4u}) {
        // A made-up handle that is compared but not used. It shows that a refused call leaves the
        // output alone, which a null start value could not tell from a handle set to null.
        // OptionModule does not fit here, as its destructor would pass this handle to destroy.
        ConfigModuleHandle module = reinterpret_cast<ConfigModuleHandle>(0x5e5e);
        EXPECT_EQ(tableV2().createWithOptions(sandbox.path().c_str(), ContextReportLog::report,
                                              &log, options, &module),
                  CFG_INVALID_ARGUMENT);
        EXPECT_EQ(module, reinterpret_cast<ConfigModuleHandle>(0x5e5e));
    }
    // The refusal is told by the status alone; nothing goes to the report function.
    EXPECT_TRUE(log.calls.empty());
}

}  // namespace
