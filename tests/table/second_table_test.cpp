// The second entry table as a host sees it: the entries it shares with the first, the names of
// status codes, the version, reports with a context, and the top level of a section.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// A host's module made by createWithContext, destroyed at the end of the scope.
class ContextModule {
  public:
    // Passes the address of the log as the context, so the log must outlive the module. If
    // creation fails the expectation is recorded and handle_ stays null, provided the call wrote
    // nothing, which makes destroy do nothing.
    ContextModule(const std::string& directory, ContextReportLog& log) {
        EXPECT_EQ(tableV2().createWithContext(directory.c_str(), ContextReportLog::report, &log,
                                              &handle_),
                  CFG_OK);
    }
    // A copy would hold the same handle, and both destructors would destroy it.
    ContextModule(const ContextModule&) = delete;
    ContextModule& operator=(const ContextModule&) = delete;
    ~ContextModule() { destroy(); }
    ConfigModuleHandle handle() const { return handle_; }
    void destroy() {
        // Clearing the handle makes a second call harmless, which the destructor needs when a test
        // has already called destroy.
        if (handle_ != nullptr) {
            tableV2().destroy(handle_);
            handle_ = nullptr;
        }
    }

  private:
    ConfigModuleHandle handle_ = nullptr;
};

// One entry of a walk, as nextChild described it.
struct Entry {
    uint32_t section;
    std::string path;
    // Starts as Any in the request and is kept as nextChild left it: the tests expect Any for
    // Window, which has a value, and NoValue for Printing, which has none.
    int32_t valueType;
    std::string content;  // contentText, when it was set
    bool hasChildren;
    std::vector<std::string> children;  // the paths openCurrentChildren reports
};

// Reads the remaining entries but leaves the iterator open, unlike walk; the caller closes it.
std::vector<std::string> childPaths(ConfigIteratorHandle iterator) {
    std::vector<std::string> paths;
    ConfigKey entry{};
    // Any status other than CFG_OK ends the loop, so a failure looks like the end of the list and
    // shows up as missing paths in the caller's comparison.
    while (tableV2().nextChild(iterator, &entry) == CFG_OK) {
        // The vector stores a copy of the path, which has to be made before freeEntry releases the
        // entry.
        paths.push_back(entry.path);
        tableV2().freeEntry(iterator, &entry);
        // The content text is freed separately from the entry, with free. Setting it to null
        // afterwards keeps the next round from freeing the same pointer again if nextChild leaves
        // the field alone.
        free(entry.contentText);
        entry.contentText = nullptr;
    }
    return paths;
}

// Walks an iterator to its end, closing what it opens; closes the iterator.
std::vector<Entry> walk(ConfigIteratorHandle iterator) {
    std::vector<Entry> entries;
    ConfigKey record{};
    // Asks for a value of whatever type the entry has. nextChild overwrites this field with its
    // answer, so it is set again after each entry; otherwise a NoValue answer would become the
    // next request.
    record.valueType = Any;
    while (tableV2().nextChild(iterator, &record) == CFG_OK) {
        // Copies path and content into strings before the record is released. A null contentText
        // becomes an empty string, so an Entry does not distinguish missing content from empty
        // content.
        Entry entry{record.section,
                    record.path,
                    record.valueType,
                    record.contentText != nullptr ? record.contentText : "",
                    false,
                    {}};
        tableV2().freeEntry(iterator, &record);
        free(record.contentText);
        record.contentText = nullptr;
        record.valueType = Any;
        // A value that is neither 0 nor 1, so a call that leaves the flag unwritten is not taken
        // for a yes: just 1 counts as having children.
        uint8_t hasChildren = 0xa5;
        EXPECT_EQ(tableV2().currentHasChildren(iterator, &hasChildren), CFG_OK);
        entry.hasChildren = hasChildren == 1;
        // The children belong to the entry the outer iterator stands on, so they are opened and
        // read before the next call of nextChild moves it on.
        ConfigIteratorHandle children = nullptr;
        EXPECT_EQ(tableV2().openCurrentChildren(iterator, &children), CFG_OK);
        entry.children = childPaths(children);
        tableV2().closeChildren(children);
        entries.push_back(entry);
    }
    tableV2().closeChildren(iterator);
    return entries;
}

// Keeps order and repetitions, so comparing the result with an expected list also catches a wrong
// order or a key listed twice.
std::vector<std::string> pathsOf(const std::vector<Entry>& entries) {
    std::vector<std::string> paths;
    for (const Entry& entry : entries) {
        paths.push_back(entry.path);
    }
    return paths;
}

// Personal.xml, its further files and Shared.xml: shadowed, repeated and deeper keys.
struct SectionDirectory {
    SectionDirectory() {
        // Window stands here twice and Printing also has a file of its own, so the listing must
        // drop one and replace the other. Of this file's elements, the tests expect Window,
        // Printing and Colour to be listed, and not the remaining ones.
        sandbox.write("Personal.xml",
                      configText("<Window value=\"max\"><Left value=\"1\"/></Window>"
                                 "<!-- a comment --><Printing value=\"own file\"/>"
                                 "<twoValuesNode name=\"Loose\" value=\"x\"/>"
                                 "<Window value=\"second\"/><Colour>blue</Colour>"
                                 "<daxo_vemrakit/><Hidden/>"));
        // Printing's key chooses Personal.Printing.xml, so its element is that file's.
        sandbox.write("Personal.Printing.xml",
                      configText("<Printing><Duplex/><Margins><Top value=\"20\"/></Margins>"
                                 "</Printing>"));
        // Only deeper keys: Network/Proxy/... chooses this file.
        sandbox.write("Personal.Network.Proxy.xml",
                      configText("<Network><Proxy><Host value=\"example\"/></Proxy></Network>"));
        // A second file beginning with Network. The name has to be listed once, with the children
        // of the Proxy file and not those of this one.
        sandbox.write("Personal.Network.Timeouts.xml",
                      configText("<Network><Timeouts value=\"5\"/></Network>"));
        // A further file that holds no element of its key.
        sandbox.write("Personal.Empty.xml", configText(""));
        // The part between the two dots is empty. The expected listings contain neither an empty
        // name nor Nameless, so this file must add nothing.
        sandbox.write("Personal..xml", configText("<Nameless/>"));
        sandbox.write("Shared.xml", configText("<Company value=\"Example\"/>"));
    }
    Sandbox sandbox;
};

}  // namespace

TEST(SecondTable, BeginsWithTheEntriesOfTheFirst) {
    // Thirteen pointers and nothing else means there is no padding, so the memcmp below compares
    // just the function pointers.
    static_assert(sizeof(VemraConfigModuleV1) == 13 * sizeof(void*));
    // The same functions in the same slots: a host may use either table for them.
    EXPECT_EQ(memcmp(&tableV2(), &table(), sizeof(VemraConfigModuleV1)), 0);
    // Views the table as an array of pointers, which lets one loop check the shared entries and
    // the added ones and name the slot that was left null.
    const void* const* slots = reinterpret_cast<const void* const*>(&tableV2());
    for (size_t slot = 0; slot < sizeof(VemraConfigModuleV2) / sizeof(void*); ++slot) {
        EXPECT_NE(slots[slot], nullptr) << "slot " << slot;
    }
}

// Besides the known codes this tries CFG_NOT_FOUND with its lowest bit set, which must not be
// taken for CFG_NOT_FOUND: codes are matched as a whole.
TEST(SecondTable, StatusNameNamesEveryCode) {
    const struct {
        ConfigStatus status;
        const char* name;
    } cases[] = {
        {CFG_OK, "CFG_OK"},
        {CFG_NO_MORE_CHILDREN, "CFG_NO_MORE_CHILDREN"},
        {CFG_FAILED, "CFG_FAILED"},
        {CFG_NOT_FOUND, "CFG_NOT_FOUND"},
        {CFG_ACCESS_DENIED, "CFG_ACCESS_DENIED"},
        {CFG_INVALID_ARGUMENT, "CFG_INVALID_ARGUMENT"},
        {CFG_INVALID_VALUE, "CFG_INVALID_VALUE"},
        {CFG_NOT_FOUND | 1u, "unknown status"},
        {0x12345678u, "unknown status"},
        {0xffffffffu, "unknown status"},
    };
    for (const auto& test : cases) {
        const char* name = tableV2().statusName(test.status);
        ASSERT_NE(name, nullptr);
        // Compares the characters; the expectation after it compares the pointers, which shows
        // that a caller gets the same string on a second call.
        EXPECT_STREQ(name, test.name) << statusName(test.status);
        // Static: the same text every time.
        EXPECT_EQ(tableV2().statusName(test.status), name);
    }
}

TEST(SecondTable, VersionIsTheVersionTheLibraryFileCarries) {
    const std::string version = tableV2().version();
    // regex_match has to cover the whole string, so "1.2" and "1.2.3-beta" both fail while "1.2.3"
    // passes.
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
    // The build names the library file after the project's version (libvemra_config.so.X.Y.Z).
    char resolved[PATH_MAX];
    // Follows symbolic links to the real file, because the configured path may be a link whose
    // name carries no full version.
    ASSERT_NE(realpath(VEMRA_CONFIG_LIBRARY, resolved), nullptr);
    const std::string file = resolved;
    // For the version "1.2.3", five characters, the last six of the file name must be ".1.2.3".
    // Including the dot keeps a name ending in "11.2.3" from matching.
    EXPECT_EQ(file.substr(file.size() - version.size() - 1), "." + version) << file;
    EXPECT_EQ(tableV2().version(), tableV2().version());
}

TEST(CreateWithContext, RefusesNullArgumentsAndReportsNoMissingDirectory) {
    Sandbox sandbox;
    ContextReportLog log;
    // Not a real module. It stays in place through the three refused calls and is compared after
    // them, so a write by a failing call is noticed.
    ConfigModuleHandle module = reinterpret_cast<ConfigModuleHandle>(0x5e5e);
    EXPECT_EQ(tableV2().createWithContext(nullptr, ContextReportLog::report, &log, &module),
              CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().createWithContext(sandbox.path().c_str(), ContextReportLog::report, &log,
                                          nullptr),
              CFG_INVALID_ARGUMENT);
    const std::string missing = sandbox.file("missing");
    // A missing directory is an ordinary outcome: it gives a status but no report, so the log is
    // still empty below.
    EXPECT_EQ(tableV2().createWithContext(missing.c_str(), ContextReportLog::report, &log, &module),
              CFG_NOT_FOUND);
    EXPECT_EQ(module, reinterpret_cast<ConfigModuleHandle>(0x5e5e));
    EXPECT_TRUE(log.calls.empty());
    // A null report function reports nothing and works.
    EXPECT_EQ(tableV2().createWithContext(sandbox.path().c_str(), nullptr, nullptr, &module),
              CFG_OK);
    // Section 7 is not valid. With a null report function the failing call must still return its
    // status instead of calling through the null pointer.
    ConfigKey key = makeKey("A", 7);
    EXPECT_EQ(tableV2().deleteKey(module, &key), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().destroy(module), CFG_OK);
}

// Every failure reported through create's report function is reported through
// createWithContext's with the same text, the host's context and the status returned.
TEST(CreateWithContext, ReportsWhatCreateReportsWithContextAndStatus) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configText("<A value=\"1\"/>"));
    // The root element is not closed, so the file cannot be parsed. The key "Broken/X" selects it
    // by its first segment.
    sandbox.write("Personal.Broken.xml", "<daxo_vemrakit>");
    sandbox.write("Shared.xml", configText("<B/>"));
    sandbox.write("plain-file", "not a directory");

    ReportLog::clear();
    ContextReportLog log;
    // Two modules on the same directory, one for each way of reporting. The plain one supplies the
    // expected status and texts for the other.
    Module plain(sandbox.path());
    ContextModule withContext(sandbox.path(), log);

    ConfigKey badSection = makeKey("A", 5);
    ConfigKey noPath = makeKey(nullptr);
    ConfigKey existing = makeKey("A");
    ConfigKey broken = makeKey("Broken/X");
    ConfigKey missing = makeKey("Missing");
    ConfigValue badType{};
    badType.type = 7;
    ConfigValue nullText{};
    nullText.type = Text;
    nullText.text = nullptr;
    ConfigValue value{};
    ConfigIteratorHandle iterator = nullptr;
    int32_t flags = 0;
    // Each entry takes the module as a parameter, so the same call can run on both. The lambdas
    // capture the keys and values above by reference, and these therefore have to live until the
    // loop ends.
    const std::vector<std::pair<const char*, std::function<ConfigStatus(ConfigModuleHandle)>>>
        failures = {
            {"getValue, section 5",
             [&](ConfigModuleHandle m) { return tableV2().getValue(m, &badSection, &value); }},
            {"deleteKey, no path",
             [&](ConfigModuleHandle m) { return tableV2().deleteKey(m, &noPath); }},
            {"setValue, type 7",
             [&](ConfigModuleHandle m) { return tableV2().setValue(m, &existing, &badType); }},
            {"setValue, null text",
             [&](ConfigModuleHandle m) { return tableV2().setValue(m, &existing, &nullText); }},
            {"queryKey, section 5",
             [&](ConfigModuleHandle m) { return tableV2().queryKey(m, &badSection, &flags); }},
            {"openChildren, missing key (not reported)",
             [&](ConfigModuleHandle m) { return tableV2().openChildren(m, &missing, &iterator); }},
            {"getValue, unparseable file (not reported)",
             [&](ConfigModuleHandle m) { return tableV2().getValue(m, &broken, &value); }},
            {"openSection, section 2",
             [&](ConfigModuleHandle m) { return tableV2().openSection(m, 2, &iterator); }},
        };
    for (const auto& [name, call] : failures) {
        SCOPED_TRACE(name);
        // Both logs are emptied for each case, because messages are paired by index and one left
        // from an earlier case would shift them.
        ReportLog::clear();
        log.calls.clear();
        const ConfigStatus expected = call(plain.handle());
        const ConfigStatus status = call(withContext.handle());
        EXPECT_EQ(statusName(status), statusName(expected));
        EXPECT_NE(status, CFG_OK);
        // The sizes must agree before the loop indexes both lists. For the cases marked as not
        // reported both are expected to be empty, and the loop then checks nothing.
        ASSERT_EQ(log.calls.size(), ReportLog::messages().size());
        for (size_t i = 0; i < log.calls.size(); ++i) {
            // The context has to come back as the very pointer given at creation, and the status
            // passed to the report as the one the call returned.
            EXPECT_EQ(log.calls[i].context, &log);
            EXPECT_EQ(log.calls[i].status, status);
            EXPECT_EQ(log.calls[i].message, ReportLog::messages()[i]);
        }
    }

    // create's own failure: a directory that is a file.
    log.calls.clear();
    // Failure happens before there is a module, so the report arrives through the function passed
    // to this same call, and the handle must remain null.
    ConfigModuleHandle module = nullptr;
    const std::string file = sandbox.file("plain-file");
    EXPECT_EQ(tableV2().createWithContext(file.c_str(), ContextReportLog::report, &log, &module),
              CFG_FAILED);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].status, CFG_FAILED);
    EXPECT_EQ(log.calls[0].message.rfind("DLLInterface $Revision: 1.2 $ 70: ", 0), 0u)
        << log.calls[0].message;
    EXPECT_EQ(module, nullptr);
}

TEST(OpenSection, ListsTheOwnFileThenFurtherFilesEachKeyOnce) {
    SectionDirectory directory;
    ContextReportLog log;
    ContextModule module(directory.sandbox.path(), log);
    ConfigIteratorHandle iterator = nullptr;
    ASSERT_EQ(tableV2().openSection(module.handle(), 0, &iterator), CFG_OK);
    const std::vector<Entry> entries = walk(iterator);
    // First come the own file's names in document order: Window, Printing, Colour. Then follow the
    // names that only further files add, Empty and Network. Printing keeps its place from the own
    // file although its content comes from the further one.
    EXPECT_EQ(pathsOf(entries),
              (std::vector<std::string>{"Window", "Printing", "Colour", "Empty", "Network"}));
    // The checks below index the entries by position, so the test stops here if the count is
    // wrong.
    ASSERT_EQ(entries.size(), 5u);
    for (const Entry& entry : entries) {
        EXPECT_EQ(entry.section, 0u) << entry.path;
    }
    // Window: the first of the two, with its value and child.
    EXPECT_EQ(entries[0].valueType, Any);
    EXPECT_TRUE(entries[0].hasChildren);
    EXPECT_EQ(entries[0].children, std::vector<std::string>{"Window/Left"});
    // Printing: the element of Personal.Printing.xml, which its key chooses.
    EXPECT_EQ(entries[1].valueType, NoValue);
    EXPECT_EQ(entries[1].children,
              (std::vector<std::string>{"Printing/Duplex", "Printing/Margins"}));
    EXPECT_EQ(entries[2].content, "blue");
    // Empty: its file holds nothing of it.
    EXPECT_EQ(entries[3].valueType, NoValue);
    EXPECT_FALSE(entries[3].hasChildren);
    // Network: the first further file of the name that holds it.
    EXPECT_EQ(entries[4].children, std::vector<std::string>{"Network/Proxy"});
    EXPECT_TRUE(log.calls.empty());

    // The variable can be used again because walk has closed the first iterator.
    ASSERT_EQ(tableV2().openSection(module.handle(), 1, &iterator), CFG_OK);
    const std::vector<Entry> shared = walk(iterator);
    ASSERT_EQ(pathsOf(shared), std::vector<std::string>{"Company"});
    EXPECT_EQ(shared[0].section, 1u);
}

// Every entry's path, passed back as a key, reaches the element the entry described, and so
// do the paths below it. A further file's first segment that its own file choice does not reach
// (a file of deeper keys only, a file without the element) lists, but is no key.
TEST(OpenSection, EntryPathsReachTheirElementsAsKeys) {
    // Unlike the listing test, this one uses no fixed list of children: what the walk recorded is
    // the expected result when the path is opened as a key.
    SectionDirectory directory;
    Module module(directory.sandbox.path());
    ConfigIteratorHandle iterator = nullptr;
    ASSERT_EQ(tableV2().openSection(module.handle(), 0, &iterator), CFG_OK);
    for (const Entry& entry : walk(iterator)) {
        SCOPED_TRACE(entry.path);
        // The key is built from the characters of entry.path, which stay alive for the whole round
        // of the loop.
        ConfigKey key = makeKey(entry.path.c_str(), entry.section);
        ConfigIteratorHandle children = nullptr;
        const ConfigStatus opened = tableV2().openChildren(module.handle(), &key, &children);
        // Empty leads to a file without such an element. Network is listed from
        // Personal.Network.Proxy.xml, but the key "Network" alone does not select that file, so
        // neither can be opened.
        if (entry.path == "Empty" || entry.path == "Network") {
            EXPECT_EQ(statusName(opened), "CFG_NOT_FOUND");
        } else {
            ASSERT_EQ(statusName(opened), "CFG_OK");
            // Opening by key and opening from the iterator have to give the same children in the
            // same order.
            EXPECT_EQ(childPaths(children), entry.children);
            tableV2().closeChildren(children);
            EXPECT_EQ(module.query(entry.path) & KEY_EXISTS, KEY_EXISTS);
        }
        // Runs for Network as well: "Network/Proxy" exists as a key although its parent does not.
        // For Empty the list has no elements.
        for (const std::string& child : entry.children) {
            EXPECT_EQ(module.query(child) & KEY_EXISTS, KEY_EXISTS) << child;
        }
    }
    // Reads one value from the own file and one from three levels down in a further file; for the
    // repeated Window the first element's value counts.
    EXPECT_EQ(readText(module.handle(), 0, "Window").text, "max");
    EXPECT_EQ(readText(module.handle(), 0, "Printing/Margins/Top").text, "20");
}

TEST(OpenSection, RefusesBadArgumentsAndSectionsWithoutFiles) {
    Sandbox sandbox;
    // The only file belongs to section 1 and is not the section file itself. Section 0 is thus a
    // valid number without files, which is different from an illegal section.
    sandbox.write("Shared.Only.xml", configText("<Only value=\"1\"/>"));
    ReportLog::clear();
    Module module(sandbox.path());
    ConfigIteratorHandle iterator = reinterpret_cast<ConfigIteratorHandle>(0x7e7e);
    // A null module or a null result pointer gives CFG_INVALID_ARGUMENT without a report, whereas
    // the illegal section further down is reported.
    EXPECT_EQ(tableV2().openSection(nullptr, 0, &iterator), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().openSection(module.handle(), 0, nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(ReportLog::messages().empty());
    EXPECT_EQ(tableV2().openSection(module.handle(), 0, &iterator), CFG_NOT_FOUND);
    EXPECT_TRUE(ReportLog::messages().empty());
    // The valid numbers are 0 and 1, so 2 is the first illegal one; it must leave exactly one
    // message.
    EXPECT_EQ(tableV2().openSection(module.handle(), 2, &iterator), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(ReportLog::messages(),
              std::vector<std::string>{
                  boundaryReport(63, "Error with arguments: Illegal key (illegal section).")});
    // Four calls have failed by now, and none may have written the result pointer.
    EXPECT_EQ(iterator, reinterpret_cast<ConfigIteratorHandle>(0x7e7e));
    // A section of further files only.
    ASSERT_EQ(tableV2().openSection(module.handle(), 1, &iterator), CFG_OK);
    // Further files are enough to open a section: Only is listed although there is no Shared.xml.
    EXPECT_EQ(pathsOf(walk(iterator)), std::vector<std::string>{"Only"});
}

TEST(OpenSection, IteratorOutlivesItsModuleAndItsFilesChanges) {
    SectionDirectory directory;
    Module module(directory.sandbox.path());
    ConfigIteratorHandle iterator = nullptr;
    ASSERT_EQ(tableV2().openSection(module.handle(), 0, &iterator), CFG_OK);
    // Changes the own file here and a further file in the next line, then destroys the module, all
    // before the first entry is read. The listing must still be the one from the moment of
    // opening, with Window in it.
    ASSERT_EQ(module.deleteKey("Window"), CFG_OK);
    ASSERT_EQ(module.setInteger("Printing/Margins/Top", 30), CFG_OK);
    ASSERT_EQ(module.destroy(), CFG_OK);
    // walk also asks for each entry's children, so those calls have to work without the module
    // too.
    const std::vector<Entry> entries = walk(iterator);
    EXPECT_EQ(pathsOf(entries),
              (std::vector<std::string>{"Window", "Printing", "Colour", "Empty", "Network"}));
}

namespace {

// The report is empty for the cases that succeed and the file is empty for those that fail; the
// status decides which of the two the loop compares.
struct KeyFileCase {
    const char* name;
    std::string key;  // the path; "(null)" for a null path
    ConfigStatus status;
    std::string file;    // the path stored, under the sandbox
    std::string report;  // what the report says after "DLLInterface $Revision: 1.2 $ 70: "
};

}  // namespace

// The file a key lives in, and why a file that is there cannot be read: every other entry gives
// only CFG_NOT_FOUND for it, and reports nothing.
TEST(KeyFile, NamesTheFileOfAKeyAndWhyAFileCannotBeRead) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configText("<A value=\"1\"/>"));
    sandbox.write("Personal.Printing.xml", configText("<Printing><Duplex/></Printing>"));
    // A file of zero bytes, which is not the same as a configuration without settings such as
    // Shared.xml below; the first is an error, the second is readable.
    sandbox.write("Personal.Empty.xml", "");
    sandbox.write("Personal.Broken.xml", "<daxo_vemrakit>\n  <Broken value='1'>\n</daxo_vemrakit>");
    // Well-formed XML, so parsing succeeds and the refusal has to come from the check of the root
    // element's name.
    sandbox.write("Personal.Other.xml", "<settings><Other value='1'/></settings>");
    sandbox.write("Shared.xml", configText(""));
    const std::string dir = sandbox.path() + "/";
    // A key need not exist to have a file: "Nothing/Here" selects no further file and so belongs
    // to Personal.xml, as do an empty and a null path.
    const std::vector<KeyFileCase> cases = {
        {"own file", "A", CFG_OK, "Personal.xml", ""},
        {"own file, missing key", "Nothing/Here", CFG_OK, "Personal.xml", ""},
        {"own file, empty path", "", CFG_OK, "Personal.xml", ""},
        {"own file, null path", "(null)", CFG_OK, "Personal.xml", ""},
        {"further file", "Printing/Duplex", CFG_OK, "Personal.Printing.xml", ""},
        {"empty file", "Empty/X", CFG_FAILED, "",
         dir + "Personal.Empty.xml is not a configuration file: it is empty"},
        {"malformed file", "Broken", CFG_FAILED, "",
         dir + "Personal.Broken.xml is not a configuration file: line 3, column 17: Opening and "
               "ending tag mismatch: Broken line 2 and daxo_vemrakit"},
        {"another root element", "Other/Other", CFG_FAILED, "",
         dir + "Personal.Other.xml is not a configuration file: its root element is settings"},
    };
    ContextReportLog log;
    ContextModule module(sandbox.path(), log);
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        ConfigKey key = makeKey(c.key == "(null)" ? nullptr : c.key.c_str());
        // A non-null pointer that keyFile could not return as a new string. Success has to replace
        // it and failure has to leave it as it is.
        char* path = reinterpret_cast<char*>(&log);
        char* const untouched = path;
        EXPECT_EQ(statusName(tableV2().keyFile(module.handle(), &key, &path)),
                  statusName(c.status));
        if (c.status == CFG_OK) {
            // Stops the test if nothing was stored, since the pointer would still be the address
            // of the log, which must not be passed to free.
            ASSERT_NE(path, untouched);
            EXPECT_EQ(std::string(path), dir + c.file);
            // The path is allocated for the caller, who releases it with free.
            free(path);
            EXPECT_TRUE(log.calls.empty());
        } else {
            EXPECT_EQ(path, untouched);
            // One failure gives exactly one report, and the message is compared as a whole,
            // including the directory and the parser's position.
            ASSERT_EQ(log.calls.size(), 1u);
            EXPECT_EQ(log.calls[0].message, "DLLInterface $Revision: 1.2 $ 70: " + c.report);
            // Reads of the key still fail as before, unreported.
            ConfigValue value{};
            // The same key is used again for getValue, so the requested type is set first; the
            // broken file then looks like a missing key.
            key.valueType = Any;
            log.calls.clear();
            EXPECT_EQ(statusName(tableV2().getValue(module.handle(), &key, &value)),
                      statusName(CFG_NOT_FOUND));
        }
    }
    // A file that is not there is not found, silently; the shared section has its own file.
    log.calls.clear();
    // The file is removed after the module was created and after the loop found it for this key,
    // so the module's index is older than the change on disk.
    std::remove(sandbox.file("Personal.Printing.xml").c_str());
    ConfigKey gone = makeKey("Printing/Duplex");
    char* path = nullptr;
    EXPECT_EQ(statusName(tableV2().keyFile(module.handle(), &gone, &path)),
              statusName(CFG_NOT_FOUND));
    EXPECT_EQ(path, nullptr);
    // Shared.xml has no element of this name, yet the call succeeds, because the section number
    // alone leads to the file.
    ConfigKey shared = makeKey("Any", 1);
    EXPECT_EQ(tableV2().keyFile(module.handle(), &shared, &path), CFG_OK);
    EXPECT_EQ(std::string(path), dir + "Shared.xml");
    free(path);
    EXPECT_TRUE(log.calls.empty());
    // Checks first.
    EXPECT_EQ(tableV2().keyFile(nullptr, &shared, &path), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().keyFile(module.handle(), nullptr, &path), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().keyFile(module.handle(), &shared, nullptr), CFG_INVALID_ARGUMENT);
}
