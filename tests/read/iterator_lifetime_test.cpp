// Iterators borrow nodes of a cached document. Deletes, writes, re-parses and the module's end
// must neither free those nodes nor change what an open iterator walks: it walks the document
// as it was when it was opened. (Run under AddressSanitizer, a freed node shows at once.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::table;

// A valueType no call sets: an entry still holding it was given no NoValue.
constexpr int32_t untouchedType = 77;

// One reported child: its path, and whether nextChild marked it as having no value.
struct Entry {
    std::string path;
    int32_t valueType;
    bool operator==(const Entry& other) const {
        return path == other.path && valueType == other.valueType;
    }
};

std::ostream& operator<<(std::ostream& stream, const Entry& entry) {
    return stream << entry.path << " (" << entry.valueType << ")";
}

class Iterator {
  public:
    Iterator() = default;
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() { close(); }

    ConfigIteratorHandle* out() { return &handle_; }
    ConfigIteratorHandle get() const { return handle_; }
    ConfigStatus close() {
        ConfigStatus status = CFG_OK;
        if (handle_ != nullptr) {
            status = table().closeChildren(handle_);
            handle_ = nullptr;
        }
        return status;
    }

  private:
    ConfigIteratorHandle handle_ = nullptr;
};

ConfigStatus openChildren(const Module& module, const char* path, Iterator& iterator) {
    ConfigKey key = makeKey(path);
    return table().openChildren(module.handle(), &key, iterator.out());
}

// One step: false at the end.
bool step(ConfigIteratorHandle iterator, Entry& entry) {
    ConfigKey record = makeKey(nullptr);
    record.valueType = untouchedType;
    if (table().nextChild(iterator, &record) != CFG_OK) {
        return false;
    }
    entry = {record.path, record.valueType};
    table().freeEntry(iterator, &record);
    free(record.contentText);
    return true;
}

// The children not yet reported and, below each that has children, theirs: in document order.
void walkRest(ConfigIteratorHandle iterator, std::vector<Entry>& walked) {
    Entry entry;
    while (step(iterator, entry)) {
        walked.push_back(entry);
        uint8_t hasChildren = 0;
        ASSERT_EQ(table().currentHasChildren(iterator, &hasChildren), CFG_OK);
        if (hasChildren != 0) {
            Iterator below;
            ASSERT_EQ(table().openCurrentChildren(iterator, below.out()), CFG_OK);
            walkRest(below.get(), walked);
        }
    }
}

// The whole walk of Printing in the fixture.
const std::vector<Entry> printingWalk = {
    {"Printing/Margins", NoValue},
    {"Printing/Margins/Top", untouchedType},
    {"Printing/Margins/Left", untouchedType},
    {"Printing/Duplex", NoValue},
    {"Printing/Paper size", untouchedType},
};

// What a fresh walk of Printing gives after a change: its status and its entries.
struct FreshWalk {
    ConfigStatus status;
    std::vector<Entry> entries;
};

FreshWalk walkAfresh(const Module& module) {
    FreshWalk result{CFG_OK, {}};
    Iterator iterator;
    result.status = openChildren(module, "Printing", iterator);
    if (result.status == CFG_OK) {
        walkRest(iterator.get(), result.entries);
    }
    return result;
}

struct Change {
    const char* name;
    std::function<void(Module& module, const Sandbox& sandbox)> apply;
    // A walk of Printing opened after the change.
    FreshWalk after;
};

// Another process, through a module of its own, changes the file.
void changeFromOtherProcess(const Sandbox& sandbox, const std::function<void(Module&)>& change) {
    const int status = ChildProcess::checking([&] {
                           Module other(sandbox.path());
                           change(other);
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "the other process failed";
}

std::vector<Change> changes() {
    std::vector<Entry> withoutMargins = {printingWalk[3], printingWalk[4]};
    std::vector<Entry> withoutTop = printingWalk;
    withoutTop.erase(withoutTop.begin() + 1);
    std::vector<Entry> withDuplexValue = printingWalk;
    withDuplexValue[3].valueType = untouchedType;
    std::vector<Entry> withExtra = printingWalk;
    withExtra.push_back({"Printing/Extra", untouchedType});
    return {
        {"deleteKey of the current child",
         [](Module& module, const Sandbox&) {
             EXPECT_EQ(module.deleteKey("Printing/Margins"), CFG_OK);
         },
         {CFG_OK, withoutMargins}},
        {"deleteKey of the iterator's own element",
         [](Module& module, const Sandbox&) { EXPECT_EQ(module.deleteKey("Printing"), CFG_OK); },
         {CFG_NOT_FOUND, {}}},
        {"deleteKey of a grandchild",
         [](Module& module, const Sandbox&) {
             EXPECT_EQ(module.deleteKey("Printing/Margins/Top"), CFG_OK);
         },
         {CFG_OK, withoutTop}},
        {"setValue on a child without value",
         [](Module& module, const Sandbox&) {
             EXPECT_EQ(module.setInteger("Printing/Duplex", 1), CFG_OK);
         },
         {CFG_OK, withDuplexValue}},
        {"setValue creating a child",
         [](Module& module, const Sandbox&) {
             EXPECT_EQ(module.setInteger("Printing/Extra", 1), CFG_OK);
         },
         {CFG_OK, withExtra}},
        {"another process deletes, a read parses again",
         [](Module& module, const Sandbox& sandbox) {
             changeFromOtherProcess(
                 sandbox, [](Module& other) { EXPECT_EQ(other.deleteKey("Printing"), CFG_OK); });
             EXPECT_EQ(module.getInteger("Printing/Margins/Top"), -999999);
         },
         {CFG_NOT_FOUND, {}}},
        {"another process rewrites, a write parses again",
         [](Module& module, const Sandbox& sandbox) {
             changeFromOtherProcess(sandbox, [](Module& other) {
                 EXPECT_EQ(other.deleteKey("Printing/Margins"), CFG_OK);
             });
             EXPECT_EQ(module.setInteger("Printing/Extra", 1), CFG_OK);
         },
         {CFG_OK, {printingWalk[3], printingWalk[4], {"Printing/Extra", untouchedType}}}},
    };
}

TEST(IteratorLifetime, WalksItsSnapshotAcrossAChange) {
    for (const Change& change : changes()) {
        // Changed before the first step, at the first child (Margins, which has children), and
        // inside Margins' own walk.
        for (size_t stepsBefore = 0; stepsBefore <= 2; ++stepsBefore) {
            SCOPED_TRACE(std::string(change.name) + ", after " + std::to_string(stepsBefore) +
                         " steps");
            Sandbox sandbox;
            sandbox.copyFixture("process-Personal.xml", "Personal.xml");
            Module module(sandbox.path());
            Iterator printing;
            ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);
            std::vector<Entry> walked;
            Iterator margins;
            Entry entry;
            if (stepsBefore >= 1) {
                ASSERT_TRUE(step(printing.get(), entry));
                walked.push_back(entry);
            }
            if (stepsBefore >= 2) {
                ASSERT_EQ(table().openCurrentChildren(printing.get(), margins.out()), CFG_OK);
                ASSERT_TRUE(step(margins.get(), entry));
                walked.push_back(entry);
            }

            change.apply(module, sandbox);

            if (stepsBefore == 1) {
                // The current child's subtree may be gone from the file: opened now, it is
                // still the snapshot's.
                uint8_t hasChildren = 0;
                ASSERT_EQ(table().currentHasChildren(printing.get(), &hasChildren), CFG_OK);
                EXPECT_EQ(hasChildren, 1);
                ASSERT_EQ(table().openCurrentChildren(printing.get(), margins.out()), CFG_OK);
            }
            if (stepsBefore >= 1) {
                walkRest(margins.get(), walked);
            }
            walkRest(printing.get(), walked);
            EXPECT_EQ(walked, printingWalk);

            const FreshWalk fresh = walkAfresh(module);
            EXPECT_EQ(fresh.status, change.after.status);
            EXPECT_EQ(fresh.entries, change.after.entries);
            EXPECT_EQ(margins.close(), CFG_OK);
            EXPECT_EQ(printing.close(), CFG_OK);
        }
    }
}

// The file after a write and a delete, made with an iterator open or without.
std::string savedAfterWrites(bool iterating) {
    Sandbox sandbox;
    sandbox.copyFixture("values-declarations.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator printing;
    if (iterating) {
        EXPECT_EQ(openChildren(module, "Printing", printing), CFG_OK);
    }
    EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
    EXPECT_EQ(module.deleteKey("Printing/Nothing"), CFG_OK);
    EXPECT_NE(vemra_test::parseXmlFile(sandbox.file("Personal.xml")), nullptr);
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 21);
    return sandbox.read("Personal.xml");
}

TEST(IteratorLifetime, WritesWhileIteratingSaveTheWholeDocumentTypeDeclaration) {
    // Under an open iterator a write changes a copy of the document. The copy holds all of
    // the file: element, attribute, entity and notation declarations, comments and
    // instructions among them, namespaces and character data.
    const std::string direct = savedAfterWrites(false);
    const std::string copied = savedAfterWrites(true);
    EXPECT_EQ(copied, direct);
    EXPECT_NE(direct.find("<?editor keep?>"), std::string::npos) << direct;
}

TEST(IteratorLifetime, WriteWhileIteratingKeepsALongContentModelWhole) {
    // libxml2 keeps a sequence of a content model as a chain as long as the sequence; its
    // copy must keep every link of it, and the check of the copy must walk it to the end. As
    // long as the internal subset a file may have allows.
    std::string names = "a0";
    for (int name = 1; name < 6000; ++name) {
        names += ",a" + std::to_string(name);
    }
    Sandbox sandbox;
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [<!ELEMENT x (" + names +
                      ")>]>\n<daxo_vemrakit><Top value=\"1\"/></daxo_vemrakit>\n");
    Module module(sandbox.path());
    Iterator top;
    ASSERT_EQ(openChildren(module, "Top", top), CFG_OK);
    ASSERT_EQ(module.setInteger("Top", 2), CFG_OK);
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getInteger("Top"), 2);
    EXPECT_NE(sandbox.read("Personal.xml").find("a5999)>"), std::string::npos);
}

TEST(IteratorLifetime, IteratorsCloseAfterTheirModuleIsDestroyed) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator printing;
    Iterator margins;
    Iterator network;
    ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);
    ASSERT_EQ(openChildren(module, "Network", network), CFG_OK);
    Entry entry;
    ASSERT_TRUE(step(printing.get(), entry));
    ASSERT_EQ(table().openCurrentChildren(printing.get(), margins.out()), CFG_OK);
    ASSERT_TRUE(step(margins.get(), entry));
    // A delete between: the iterators now hold the only owners of what they walk.
    ASSERT_EQ(module.deleteKey("Printing"), CFG_OK);

    ConfigKey kept = makeKey(nullptr);
    ASSERT_EQ(table().nextChild(margins.get(), &kept), CFG_OK);
    ASSERT_EQ(module.destroy(), CFG_OK);

    // A path handed out stays the host's after destroy.
    EXPECT_STREQ(kept.path, "Printing/Margins/Left");
    EXPECT_EQ(table().freeEntry(&kept, &kept), CFG_OK);
    // The iterators hold their snapshot and not the module: they still walk it.
    uint8_t hasChildren = 9;
    EXPECT_EQ(table().currentHasChildren(printing.get(), &hasChildren), CFG_OK);
    EXPECT_EQ(hasChildren, 1);
    ASSERT_TRUE(step(printing.get(), entry));
    EXPECT_EQ(entry.path, "Printing/Duplex");
    EXPECT_EQ(margins.close(), CFG_OK);
    EXPECT_EQ(printing.close(), CFG_OK);
    EXPECT_EQ(network.close(), CFG_OK);
}

}  // namespace
