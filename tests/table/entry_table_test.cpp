// The entry table as a host sees it: the argument checks of every entry, the status codes and
// report texts of failures, what the release entries release, and the translation of
// exceptions into statuses below the table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/translate_exception.h"
#include "harness/boundary_helpers.h"
#include "support/exception.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// Expected reports are built as this prefix, a number, a colon and the text, so the trailing space
// belongs to it: with "63: Error with arguments: ..." it gives "DLLInterface $Revision: 1.2 $ 63:
// Error with arguments: ...". TranslateException spells the same prefix out in its table, so a
// change here has to be made there too.
const std::string reportPrefix = "DLLInterface $Revision: 1.2 $ ";

// Values that no entry would write, to see that a failed call left its out arguments alone.
ConfigModuleHandle const sentinelModule = reinterpret_cast<ConfigModuleHandle>(0x5e5e5e5e);
// Like the module sentinel, this is an invented address that is only compared. It must not be
// passed to an entry as a live handle.
ConfigIteratorHandle const sentinelIterator = reinterpret_cast<ConfigIteratorHandle>(0x7e7e7e7e);
const int32_t sentinelFlags = 0x5a5a5a5a;
// Neither 0 nor 1, so a call that stored a plain truth value in the byte would be noticed.
const uint8_t sentinelByte = 0xa5;
// This and the two texts below are recognised by address, not by content. A call that put an equal
// copy of the text into an entry would still count as having changed it.
const char sentinelPath[] = "sentinel/path";
const char sentinelDefault[] = "sentinel default";
char sentinelContent[] = "sentinel content";

// Value-initialised first, so that members not set here have a defined content. Only the two set
// here are compared later.
ConfigValue sentinelValue() {
    ConfigValue value{};
    value.type = 0x11;
    value.integer = 0x2222;
    return value;
}

// Sets each member that expectSentinelEntry compares; a member added to one of the two functions
// has to be added to the other, or its check has no known value to compare with.
ConfigKey sentinelEntry() {
    ConfigKey entry{};
    entry.section = 0x33;
    entry.path = sentinelPath;
    entry.defaultText = sentinelDefault;
    entry.defaultInteger = 0x4444;
    entry.contentText = sentinelContent;
    entry.valueType = 0x55;
    return entry;
}

void expectSentinelValue(const ConfigValue& value) {
    EXPECT_EQ(value.type, 0x11);
    EXPECT_EQ(value.integer, 0x2222);
}

// EXPECT_EQ on two character pointers compares the addresses, so the three text checks ask whether
// the pointer was replaced and do not read what it points to.
void expectSentinelEntry(const ConfigKey& entry) {
    EXPECT_EQ(entry.section, 0x33u);
    EXPECT_EQ(entry.path, sentinelPath);
    EXPECT_EQ(entry.defaultText, sentinelDefault);
    EXPECT_EQ(entry.defaultInteger, 0x4444);
    EXPECT_EQ(entry.contentText, sentinelContent);
    EXPECT_EQ(entry.valueType, 0x55);
}

// The out arguments of one call, pre-filled with sentinels.
struct OutArguments {
    // The member initialisers do the filling, so assigning a fresh OutArguments() to an existing
    // object resets all of it. The table tests depend on that: their lambdas hold a reference to
    // one such object and form addresses such as &out.value when they run.
    ConfigModuleHandle module = sentinelModule;
    int32_t flags = sentinelFlags;
    ConfigValue value = sentinelValue();
    ConfigIteratorHandle iterator = sentinelIterator;
    uint8_t hasChildren = sentinelByte;
    ConfigKey entry = sentinelEntry();

    // These are EXPECT checks, which do not stop at the first difference, so one run shows every
    // argument that a call changed.
    void expectUntouched() const {
        EXPECT_EQ(module, sentinelModule);
        EXPECT_EQ(flags, sentinelFlags);
        expectSentinelValue(value);
        EXPECT_EQ(iterator, sentinelIterator);
        EXPECT_EQ(hasChildren, sentinelByte);
        expectSentinelEntry(entry);
    }
};

// A sandbox whose Personal.xml holds Printing/Margins/{Top=20,Left=15} and Printing/Duplex.
struct TreeDirectory {
    // The content is read back from the sandbox after the copy, so later comparisons with
    // `original` are against the file the module really had before it.
    TreeDirectory() {
        sandbox.copyFixture("boundary-tree.xml", "Personal.xml");
        original = sandbox.read("Personal.xml");
    }
    // A test declares its TreeDirectory before its Module. Locals are destroyed in reverse order,
    // so the module goes first, while its sandbox still exists.
    Sandbox sandbox;
    std::string original;
};

ConfigValue integerValue(int32_t number) {
    ConfigValue value{};
    value.type = Integer;
    value.integer = number;
    return value;
}

// Takes any number as the type, including ones that setValue refuses such as 7 and -1. The integer
// is 1 in each case, so that only the type differs between such records.
ConfigValue typedValue(int32_t type) {
    ConfigValue value{};
    value.type = type;
    value.integer = 1;
    return value;
}

}  // namespace

// Each row spoils the arguments its name mentions and keeps the others usable, so that the refusal
// can be put down to them. A refusal must return the expected status, send no report and change no
// out argument; the checks after the loop then look for effects inside the module and on disk.
TEST(ArgumentChecks, NullArgumentsAreRefusedWithoutReachingTheModule) {
    TreeDirectory directory;
    const VemraConfigModuleV1& entries = table();
    ReportLog::clear();
    Module module(directory.sandbox.path());
    ConfigModuleHandle handle = module.handle();
    ConfigKey key = makeKey("Printing/Margins/Top");
    ConfigKey parentKey = makeKey("Printing/Margins");
    ConfigIteratorHandle iterator = nullptr;
    // Opened before the table runs, because rows for nextChild, currentHasChildren and
    // openCurrentChildren need a live iterator, and because its position afterwards is evidence in
    // itself. ASSERT stops the test if it is not available.
    ASSERT_EQ(entries.openChildren(handle, &parentKey, &iterator), CFG_OK);
    const ConfigValue number = integerValue(9);
    const ConfigValue anyType = typedValue(Any);
    // With valid handle and key, type 7 gives CFG_INVALID_ARGUMENT and a report, as FailureReports
    // checks. Paired here with a null handle or key it must give CFG_INVALID_VALUE and no report,
    // which pins the order: the null checks come before the check of the type.
    const ConfigValue unsupportedType = typedValue(7);
    const std::string directoryPath = directory.sandbox.path();
    char someHandle = 0;
    // The release entries take a plain const void* as their handle, so the address of a local
    // character serves as a non-null one.
    const void* anyHandle = &someHandle;
    ConfigValue textRecord{};
    textRecord.type = Text;
    // Points at a static array, not at allocated memory. The row that uses it passes a null handle
    // and must be refused before anything is released; releasing this pointer would be an invalid
    // deallocation. The path of entryRecord below is chosen in the same way.
    textRecord.text = sentinelPath;
    ConfigKey entryRecord = makeKey(sentinelPath);

    OutArguments out;
    struct Case {
        const char* name;
        // The lambdas capture the locals by reference and run only in the loop below, so
        // everything they name has to be declared before the table and live as long as it does.
        std::function<ConfigStatus()> call;
        ConfigStatus expected;
    };
    const ConfigStatus invalidArgument = CFG_INVALID_ARGUMENT;
    // setValue answers a null argument, and the type Any, with this status; the other entries in
    // the table answer a null with CFG_INVALID_ARGUMENT. A new row has to follow the entry it
    // calls.
    const ConfigStatus invalidValue = CFG_INVALID_VALUE;
    const std::vector<Case> cases = {
        {"create: directory null",
         [&] { return entries.create(nullptr, ReportLog::report, &out.module); }, invalidArgument},
        {"create: out pointer null",
         [&] { return entries.create(directoryPath.c_str(), ReportLog::report, nullptr); },
         invalidArgument},
        {"create: both null", [&] { return entries.create(nullptr, nullptr, nullptr); },
         invalidArgument},
        {"destroy: handle null", [&] { return entries.destroy(nullptr); }, invalidArgument},
        {"setValue: handle null", [&] { return entries.setValue(nullptr, &key, &number); },
         invalidValue},
        {"setValue: key null", [&] { return entries.setValue(handle, nullptr, &number); },
         invalidValue},
        {"setValue: value null", [&] { return entries.setValue(handle, &key, nullptr); },
         invalidValue},
        {"setValue: type Any", [&] { return entries.setValue(handle, &key, &anyType); },
         invalidValue},
        {"setValue: all null", [&] { return entries.setValue(nullptr, nullptr, nullptr); },
         invalidValue},
        {"setValue: handle null before an unsupported type",
         [&] { return entries.setValue(nullptr, &key, &unsupportedType); }, invalidValue},
        {"setValue: key null before an unsupported type",
         [&] { return entries.setValue(handle, nullptr, &unsupportedType); }, invalidValue},
        {"deleteKey: handle null", [&] { return entries.deleteKey(nullptr, &key); },
         invalidArgument},
        {"deleteKey: key null", [&] { return entries.deleteKey(handle, nullptr); },
         invalidArgument},
        {"getValue: handle null", [&] { return entries.getValue(nullptr, &key, &out.value); },
         invalidArgument},
        {"getValue: key null", [&] { return entries.getValue(handle, nullptr, &out.value); },
         invalidArgument},
        {"getValue: out record null", [&] { return entries.getValue(handle, &key, nullptr); },
         invalidArgument},
        {"freeValue: handle null", [&] { return entries.freeValue(nullptr, &textRecord); },
         invalidArgument},
        {"freeValue: record null", [&] { return entries.freeValue(anyHandle, nullptr); },
         invalidArgument},
        {"queryKey: handle null", [&] { return entries.queryKey(nullptr, &key, &out.flags); },
         invalidArgument},
        {"queryKey: key null", [&] { return entries.queryKey(handle, nullptr, &out.flags); },
         invalidArgument},
        {"queryKey: out pointer null", [&] { return entries.queryKey(handle, &key, nullptr); },
         invalidArgument},
        {"openChildren: handle null",
         [&] { return entries.openChildren(nullptr, &parentKey, &out.iterator); }, invalidArgument},
        {"openChildren: key null",
         [&] { return entries.openChildren(handle, nullptr, &out.iterator); }, invalidArgument},
        {"openChildren: out pointer null",
         [&] { return entries.openChildren(handle, &parentKey, nullptr); }, invalidArgument},
        {"nextChild: entry null", [&] { return entries.nextChild(iterator, nullptr); },
         invalidArgument},
        {"nextChild: handle null", [&] { return entries.nextChild(nullptr, &out.entry); },
         invalidArgument},
        {"nextChild: both null", [&] { return entries.nextChild(nullptr, nullptr); },
         invalidArgument},
        {"currentHasChildren: handle null",
         [&] { return entries.currentHasChildren(nullptr, &out.hasChildren); }, invalidArgument},
        {"currentHasChildren: out pointer null",
         [&] { return entries.currentHasChildren(iterator, nullptr); }, invalidArgument},
        {"openCurrentChildren: handle null",
         [&] { return entries.openCurrentChildren(nullptr, &out.iterator); }, invalidArgument},
        {"openCurrentChildren: out pointer null",
         [&] { return entries.openCurrentChildren(iterator, nullptr); }, invalidArgument},
        {"freeEntry: handle null", [&] { return entries.freeEntry(nullptr, &entryRecord); },
         invalidArgument},
        {"freeEntry: entry null", [&] { return entries.freeEntry(anyHandle, nullptr); },
         invalidArgument},
        {"closeChildren: handle null", [&] { return entries.closeChildren(nullptr); },
         invalidArgument},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.name);
        ReportLog::clear();
        // Refilled before each call, so that a change made by one row is not blamed on the rows
        // after it.
        out = OutArguments();
        EXPECT_EQ(statusName(check.call()), statusName(check.expected));
        // The log would catch a report from the create rows as well, since two of them pass
        // ReportLog::report directly. An argument refused at this level is answered by its status
        // alone.
        EXPECT_TRUE(ReportLog::messages().empty());
        out.expectUntouched();
    }

    // Nothing refused reached the module: the iterator is still before its first child, and
    // no file was locked or written.
    ConfigKey first{};
    // Printing/Margins holds Top and then Left. Had the refused nextChild with a null entry moved
    // the iterator on, this call would return Left instead of Top.
    ASSERT_EQ(entries.nextChild(iterator, &first), CFG_OK);
    EXPECT_STREQ(first.path, "Printing/Margins/Top");
    EXPECT_EQ(entries.freeEntry(anyHandle, &first), CFG_OK);
    EXPECT_EQ(entries.closeChildren(iterator), CFG_OK);
    EXPECT_EQ(directory.sandbox.read("Personal.xml"), directory.original);
    EXPECT_FALSE(directory.sandbox.exists("Personal.xml.lock"));
}

// Runs one table of failing calls twice, with and without a report function. Status and untouched
// out arguments must be the same in both passes; only the report may differ. Unlike the null
// checks above, these failures are found with a valid module handle.
TEST(FailureReports, CarryUnitRevisionLineAndTextAndLeaveOutArgumentsAlone) {
    TreeDirectory directory;
    const VemraConfigModuleV1& entries = table();
    // The sandbox holds no such file. A key in section 1 leads the module to it, so the path has
    // to turn up in the report of the failed read.
    const std::string sharedPath = directory.sandbox.file("Shared.xml");
    OutArguments out;

    // None expects silence even when a report function is set, as for keys that are not found.
    // Prefix is for a report whose wording is not fixed here: only its beginning and a text
    // contained in it are checked.
    enum class Report { None, Exact, Prefix };
    struct Case {
        const char* name;
        // Takes the handle as a parameter because the table is built once, while each pass of the
        // loop creates its own module.
        std::function<ConfigStatus(ConfigModuleHandle)> call;
        ConfigStatus expected;
        Report report;
        // Exact: the whole text. Prefix: a text that must follow the prefix of line 70.
        std::string text;
    };
    const ConfigKey topKey = makeKey("Printing/Margins/Top");
    // The path exists in the fixture, so section 5 is the only thing wrong with this key. The
    // entries that take a key must all refuse it with the same text.
    ConfigKey badSection = makeKey("Printing", 5, Integer);
    // A null path inside a key is not treated like a null key: it gives CFG_FAILED with a report
    // numbered 70, not a silent CFG_INVALID_ARGUMENT.
    ConfigKey noPath = makeKey(nullptr, 0, Integer);
    ConfigKey missingKey = makeKey("Printing/Absent", 0, Any);
    // Asking for NoValue does not turn a missing key into a success: getValue must still return
    // CFG_NOT_FOUND, just as it does for Any.
    ConfigKey missingNoValueKey = makeKey("Printing/Absent", 0, NoValue);
    ConfigKey sharedKey = makeKey("Printing/Margins/Top", 1, Integer);
    const ConfigValue number = integerValue(9);
    const ConfigValue typeSeven = typedValue(7);
    const ConfigValue typeMinusOne = typedValue(-1);
    const std::string unsupported =
        reportPrefix + "63: Error with arguments: Unsupported value type specified.";
    const std::string illegalSection =
        reportPrefix + "63: Error with arguments: Illegal key (illegal section).";
    const std::string emptyPath = reportPrefix + "70: Path to configuration file is empty";
    // A missing key makes openChildren fail with CFG_NOT_FOUND and no iterator. An existing key
    // without children is a different case, which opens normally; NextChild covers it with
    // Printing/Duplex.
    const std::vector<Case> cases = {
        {"setValue, type 7",
         [&](ConfigModuleHandle m) { return entries.setValue(m, &topKey, &typeSeven); },
         CFG_INVALID_ARGUMENT, Report::Exact, unsupported},
        {"setValue, type -1",
         [&](ConfigModuleHandle m) { return entries.setValue(m, &topKey, &typeMinusOne); },
         CFG_INVALID_ARGUMENT, Report::Exact, unsupported},
        {"setValue, section 5",
         [&](ConfigModuleHandle m) { return entries.setValue(m, &badSection, &number); },
         CFG_INVALID_ARGUMENT, Report::Exact, illegalSection},
        {"deleteKey, section 5",
         [&](ConfigModuleHandle m) { return entries.deleteKey(m, &badSection); },
         CFG_INVALID_ARGUMENT, Report::Exact, illegalSection},
        {"getValue, section 5",
         [&](ConfigModuleHandle m) { return entries.getValue(m, &badSection, &out.value); },
         CFG_INVALID_ARGUMENT, Report::Exact, illegalSection},
        {"queryKey, section 5",
         [&](ConfigModuleHandle m) { return entries.queryKey(m, &badSection, &out.flags); },
         CFG_INVALID_ARGUMENT, Report::Exact, illegalSection},
        {"openChildren, section 5",
         [&](ConfigModuleHandle m) { return entries.openChildren(m, &badSection, &out.iterator); },
         CFG_INVALID_ARGUMENT, Report::Exact, illegalSection},
        {"setValue, null path",
         [&](ConfigModuleHandle m) { return entries.setValue(m, &noPath, &number); }, CFG_FAILED,
         Report::Exact, emptyPath},
        {"deleteKey, null path",
         [&](ConfigModuleHandle m) { return entries.deleteKey(m, &noPath); }, CFG_FAILED,
         Report::Exact, emptyPath},
        {"getValue, null path",
         [&](ConfigModuleHandle m) { return entries.getValue(m, &noPath, &out.value); }, CFG_FAILED,
         Report::Exact, emptyPath},
        {"queryKey, null path",
         [&](ConfigModuleHandle m) { return entries.queryKey(m, &noPath, &out.flags); }, CFG_FAILED,
         Report::Exact, emptyPath},
        {"openChildren, null path",
         [&](ConfigModuleHandle m) { return entries.openChildren(m, &noPath, &out.iterator); },
         CFG_FAILED, Report::Exact, emptyPath},
        {"getValue, missing key without a default",
         [&](ConfigModuleHandle m) { return entries.getValue(m, &missingKey, &out.value); },
         CFG_NOT_FOUND, Report::None, ""},
        {"getValue, missing key asking for NoValue",
         [&](ConfigModuleHandle m) { return entries.getValue(m, &missingNoValueKey, &out.value); },
         CFG_NOT_FOUND, Report::None, ""},
        {"openChildren, missing key",
         [&](ConfigModuleHandle m) { return entries.openChildren(m, &missingKey, &out.iterator); },
         CFG_NOT_FOUND, Report::None, ""},
        {"getValue, configuration file missing on disk",
         [&](ConfigModuleHandle m) { return entries.getValue(m, &sharedKey, &out.value); },
         CFG_FAILED, Report::Prefix, sharedPath},
    };

    const ErrorReportFunction reportFunctions[] = {ReportLog::report, nullptr};
    for (ErrorReportFunction report : reportFunctions) {
        SCOPED_TRACE(report == nullptr ? "without a report function" : "with a report function");
        ReportLog::clear();
        // The report function is fixed when the module is created, so each pass needs a new
        // module.
        Module module(directory.sandbox.path(), report);
        for (const Case& failure : cases) {
            SCOPED_TRACE(failure.name);
            ReportLog::clear();
            out = OutArguments();
            EXPECT_EQ(statusName(failure.call(module.handle())), statusName(failure.expected));
            out.expectUntouched();
            const std::vector<std::string>& messages = ReportLog::messages();
            // Without a report function nothing may reach the log, whatever the row expects. The
            // loop goes on to the next row here because the checks below read the first message,
            // which does not exist in these cases.
            if (report == nullptr || failure.report == Report::None) {
                // The streamed text is evaluated only when the check fails, that is when there is
                // a message, so front() is not called on an empty list.
                EXPECT_TRUE(messages.empty()) << messages.front();
                continue;
            }
            // ASSERT, because messages[0] is read next. It ends the whole test, so the remaining
            // rows do not run after such a failure.
            ASSERT_EQ(messages.size(), 1u);
            if (failure.report == Report::Exact) {
                EXPECT_EQ(messages[0], failure.text);
            } else {
                // Searching backwards from position 0 can match only at the start, so this asks
                // whether the message begins with the prefix and "70: " without looking through
                // the rest of it.
                EXPECT_EQ(messages[0].rfind(reportPrefix + "70: ", 0), 0u) << messages[0];
                EXPECT_NE(messages[0].find(failure.text), std::string::npos) << messages[0];
            }
        }
    }
    // The table holds failing setValue and deleteKey calls, made in both passes; none of them may
    // have rewritten the file.
    EXPECT_EQ(directory.sandbox.read("Personal.xml"), directory.original);
    // A failed read must not create the file it could not find.
    EXPECT_FALSE(directory.sandbox.exists("Shared.xml"));
}

// The type in the record decides about the release, not the pointer: each record carries a real
// text, and only type Text together with a non-null handle may free it. The other types still
// return CFG_OK, even the unsupported 7.
TEST(FreeValue, ReleasesTheTextOfATextRecordOnly) {
    const VemraConfigModuleV1& entries = table();
    int someObject = 0;
    const void* anyHandle = &someObject;
    struct Case {
        const char* name;
        const void* handle;
        int32_t type;
        ConfigStatus expected;
        // Tells who frees the text. Where it is true the call has done so, and the test must
        // neither read nor delete the text again; where it is false the test has to delete it.
        bool releases;
    };
    const std::vector<Case> cases = {
        {"Text, any non-null handle", anyHandle, Text, CFG_OK, true},
        {"Integer", anyHandle, Integer, CFG_OK, false},
        {"NoValue", anyHandle, NoValue, CFG_OK, false},
        {"Any", anyHandle, Any, CFG_OK, false},
        {"unsupported type 7", anyHandle, 7, CFG_OK, false},
        {"Text, null handle", nullptr, Text, CFG_INVALID_ARGUMENT, false},
    };
    for (const Case& release : cases) {
        SCOPED_TRACE(release.name);
        // The record's pointer member holds a text in every case, whatever its type says.
        char* text = new char[5];
        // Four letters and the terminator fill the five bytes exactly. The block comes from new[]
        // and is deleted below with delete[], while FreeEntry uses strdup and free; each pair has
        // to stay matched.
        strcpy(text, "kept");
        ConfigValue value{};
        value.text = text;
        value.type = release.type;
        EXPECT_EQ(statusName(entries.freeValue(release.handle, &value)),
                  statusName(release.expected));
        EXPECT_EQ(value.type, release.type);
        // Compares the pointer without following it, so it is valid after a release too. The
        // record is not cleared: after a successful freeValue it still holds the old address, and
        // a host that released it twice would free the same block twice.
        EXPECT_EQ(value.text, text);
        if (!release.releases) {
            // Under AddressSanitizer a text released by the call fails here.
            EXPECT_STREQ(text, "kept");
            delete[] text;
        }
    }
}

// Only the path belongs to freeEntry. The content text stays with the caller even when the call
// succeeds, so the test frees it in both rows, and the path only in the row where the call was
// refused.
TEST(FreeEntry, ReleasesThePathOnlyAndOnlyGivenAHandle) {
    const VemraConfigModuleV1& entries = table();
    int someObject = 0;
    struct Case {
        const char* name;
        const void* handle;
        ConfigStatus expected;
        bool releasesPath;
    };
    const std::vector<Case> cases = {
        {"any non-null handle", &someObject, CFG_OK, true},
        {"null handle", nullptr, CFG_INVALID_ARGUMENT, false},
    };
    for (const Case& release : cases) {
        SCOPED_TRACE(release.name);
        char* path = strdup("A/B");
        char* content = strdup("content");
        ConfigKey entry = makeKey(path);
        entry.contentText = content;
        EXPECT_EQ(statusName(entries.freeEntry(release.handle, &entry)),
                  statusName(release.expected));
        // As with freeValue, the entry keeps its pointers, so after the successful call the path
        // pointer is dangling and may only be compared.
        EXPECT_EQ(entry.path, path);
        EXPECT_EQ(entry.contentText, content);
        // Under AddressSanitizer a text released by the call fails here.
        EXPECT_STREQ(content, "content");
        free(content);
        if (!release.releasesPath) {
            // Reached only for the null handle, where the path must still be readable and is the
            // test's to free.
            EXPECT_STREQ(path, "A/B");
            free(path);
        }
    }
}

// Everything obtained from the module is kept until after destroy() and only then read, closed and
// released. This fails if a text pointed into the module's own data or an iterator needed the
// module to be closed.
TEST(Lifetime, HandedOutTextsAndIteratorsOutliveTheModule) {
    TreeDirectory directory;
    const VemraConfigModuleV1& entries = table();
    Module module(directory.sandbox.path());

    ConfigKey topKey = makeKey("Printing/Margins/Top", 0, Text);
    ConfigValue value{};
    ASSERT_EQ(entries.getValue(module.handle(), &topKey, &value), CFG_OK);
    ASSERT_EQ(value.type, Text);
    ConfigKey printing = makeKey("Printing");
    ConfigIteratorHandle walked = nullptr;
    // One iterator is advanced and the other never used, so that closing is tried from both states
    // once the module is gone.
    ConfigIteratorHandle untouched = nullptr;
    ASSERT_EQ(entries.openChildren(module.handle(), &printing, &walked), CFG_OK);
    ASSERT_EQ(entries.openChildren(module.handle(), &printing, &untouched), CFG_OK);
    ConfigKey entry{};
    ASSERT_EQ(entries.nextChild(walked, &entry), CFG_OK);

    // Destroyed explicitly here and not at the end of the scope, because the order is the point of
    // the test: all checks below must run without a living module.
    EXPECT_EQ(module.destroy(), CFG_OK);

    // The value was asked for as Text, so the 20 of the fixture comes back as a string owned by
    // the record.
    EXPECT_STREQ(value.text, "20");
    EXPECT_STREQ(entry.path, "Printing/Margins");
    EXPECT_EQ(entries.closeChildren(walked), CFG_OK);
    EXPECT_EQ(entries.closeChildren(untouched), CFG_OK);
    int someObject = 0;
    // The module handle is no longer valid, and freeValue does not need it: any non-null pointer
    // will do, here the address of a local.
    EXPECT_EQ(entries.freeValue(&someObject, &value), CFG_OK);
    EXPECT_EQ(entries.freeEntry(&someObject, &entry), CFG_OK);
    EXPECT_EQ(directory.sandbox.read("Personal.xml"), directory.original);
}

TEST(NextChild, AtTheEndKeepsReportingTheEndAndLeavesTheEntryAlone) {
    TreeDirectory directory;
    const VemraConfigModuleV1& entries = table();
    Module module(directory.sandbox.path());
    struct Case {
        const char* key;
        // Full paths from the root in the order of the fixture, not bare names. An empty list
        // means that the very first nextChild must already report the end.
        std::vector<std::string> children;
    };
    const std::vector<Case> cases = {
        {"Printing/Margins", {"Printing/Margins/Top", "Printing/Margins/Left"}},
        {"Printing/Duplex", {}},
    };
    for (const Case& walk : cases) {
        SCOPED_TRACE(walk.key);
        ConfigKey key = makeKey(walk.key);
        ConfigIteratorHandle iterator = nullptr;
        ASSERT_EQ(entries.openChildren(module.handle(), &key, &iterator), CFG_OK);
        for (const std::string& child : walk.children) {
            ConfigKey entry{};
            ASSERT_EQ(entries.nextChild(iterator, &entry), CFG_OK);
            // One side is a std::string, so this compares contents, unlike the pointer comparisons
            // of the sentinel checks.
            EXPECT_EQ(entry.path, child);
            // Each successful nextChild hands out a path that has to be released separately. The
            // iterator serves as the non-null handle.
            entries.freeEntry(iterator, &entry);
        }
        // Repeated to show that the end is a lasting state: a further call must not wrap round to
        // the first child or fail in another way. The entry is refilled each time, so each call is
        // checked by itself.
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(call);
            ConfigKey entry = sentinelEntry();
            EXPECT_EQ(statusName(entries.nextChild(iterator, &entry)),
                      statusName(CFG_NO_MORE_CHILDREN));
            expectSentinelEntry(entry);
        }
        EXPECT_EQ(entries.closeChildren(iterator), CFG_OK);
    }
}

namespace {

// Runs `thrower` and translates what it throws with `report`.
ConfigStatus translated(const std::function<void()>& thrower, ErrorReportFunction report) {
    try {
        thrower();
    } catch (...) {
        // translateException receives only the report function, not the exception, so it has to be
        // called inside the handler, while the exception is still the current one.
        return translateException(report);
    }
    // Reached only if `thrower` returns normally. ADD_FAILURE can be used in a function that
    // returns a value, where ASSERT cannot; no row expects CFG_OK, so the caller's comparison
    // fails as well.
    ADD_FAILURE() << "nothing was thrown";
    return CFG_OK;
}

// File, revision and number differ on purpose from those in the expected reports, where none of
// them appears: a report names the translating unit, not the place of the throw. The lambdas can
// use this object without capturing it because it has static storage.
const DAXO::ExceptionOrigin someOrigin("ConfigModule.cpp", "$Revision: 1.4 $", 88);

}  // namespace

// Checks the translation alone, without a module. The kind of exception selects status, number and
// leading words: 56 for permission, 63 for arguments, 70 for other exceptions, whose own text
// follows directly, and 77 for thrown objects that are no exceptions. The not-found kind gives no
// report.
TEST(TranslateException, ChoosesStatusAndReportByKind) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        ConfigStatus expected;
        const char* report;  // null: no report
    };
    // Reports are compared in full, spelling included. The rows with format directives show that a
    // description is inserted as plain text: "100% %s %d %1% done" must come out unchanged, which
    // it would not if it were itself used as a format.
    const std::vector<Case> cases = {
        {"not-found kind",
         [] { throw DAXO::NotFoundException(someOrigin, "Key: A has a wrong type"); },
         CFG_NOT_FOUND, nullptr},
        {"permission kind", [] { throw DAXO::PermissionException(someOrigin, "Printing/Top"); },
         CFG_ACCESS_DENIED,
         "DLLInterface $Revision: 1.2 $ 56: Could not access element: Printing/Top"},
        {"argument kind",
         [] { throw DAXO::ArgumentException(someOrigin, "Illegal key (illegal section)."); },
         CFG_INVALID_ARGUMENT,
         "DLLInterface $Revision: 1.2 $ 63: Error with arguments: Illegal key (illegal section)."},
        {"input/output kind",
         [] { throw DAXO::IOException(someOrigin, "Failed to lock configuration file: /c/P.xml"); },
         CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 70: Failed to lock configuration file: /c/P.xml"},
        {"the base exception without a kind",
         [] { throw DAXO::Exception(someOrigin, "no kind at all"); }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 70: no kind at all"},
        {"a description-less base exception", [] { throw DAXO::Exception(); }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 70: No error"},
        {"a standard runtime error", [] { throw std::runtime_error("conversion failed"); },
         CFG_FAILED, "DLLInterface $Revision: 1.2 $ 70: conversion failed"},
        {"exhausted memory", [] { throw std::bad_alloc(); }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 70: std::bad_alloc"},
        {"a description holding format directives",
         [] { throw DAXO::IOException(someOrigin, "100% %s %d %1% done"); }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 70: 100% %s %d %1% done"},
        {"an argument description holding format directives",
         [] { throw DAXO::ArgumentException(someOrigin, "%s%n%x"); }, CFG_INVALID_ARGUMENT,
         "DLLInterface $Revision: 1.2 $ 63: Error with arguments: %s%n%x"},
        {"an int", [] { throw 42; }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 77: An unknown error has occured"},
        {"a text that is no exception", [] { throw std::string("not an exception"); }, CFG_FAILED,
         "DLLInterface $Revision: 1.2 $ 77: An unknown error has occured"},
    };
    for (const Case& failure : cases) {
        SCOPED_TRACE(failure.name);
        ReportLog::clear();
        EXPECT_EQ(statusName(translated(failure.thrower, ReportLog::report)),
                  statusName(failure.expected));
        if (failure.report == nullptr) {
            EXPECT_TRUE(ReportLog::messages().empty());
        } else {
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_EQ(ReportLog::messages()[0], failure.report);
        }
        ReportLog::clear();
        // The exception is thrown a second time, now without a report function: the status must
        // not depend on having one, and the log, cleared just before, must stay empty.
        EXPECT_EQ(statusName(translated(failure.thrower, nullptr)), statusName(failure.expected));
        EXPECT_TRUE(ReportLog::messages().empty());
    }
}
