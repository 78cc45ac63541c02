// Creating a module: which directory it uses, how it fails, which files it indexes, and that
// destroying it writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// Messages are tested with rfind(prefix, 0), which gives 0 only when the text begins with the
// prefix, so this string has to match the library's report down to the trailing space.
const std::string lineSeventyPrefix = "DLLInterface $Revision: 1.2 $ 70: ";
// A non-null value that a failing create must leave in the handle. Comparing with it shows a write
// of null as well as a write of a module; a handle that began as null would hide the first.
ConfigModuleHandle const sentinelModule = reinterpret_cast<ConfigModuleHandle>(0x5e5e5e5e);

// Settings "<segment>/x" for each segment, every one holding `value`.
std::string settings(const std::string& value, const std::vector<std::string>& segments) {
    // For the value "v" and the segments main and sub, the body holds the elements main and sub
    // side by side, each with one child x whose value is v. Nothing is escaped, so neither
    // argument may contain XML special characters.
    std::string body;
    for (const std::string& segment : segments) {
        body += "<" + segment + "><x value=\"" + value + "\"/></" + segment + ">";
    }
    return body;
}

}  // namespace

// Runs five unusable directories with and without a report function, ten calls in all. The status
// has to be the same in both runs; a message is expected only where the case is reported and a
// function was given.
TEST(Create, FailsOnDirectoriesThatCannotBeUsedAndLeavesTheHandleAlone) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configText(""));
    // The link's target is not created, so the path exists as a directory entry but leads nowhere.
    std::filesystem::create_symlink(sandbox.file("nowhere"), sandbox.file("dangling"));
    // The process id keeps the relative name from meeting a directory that another run left
    // behind.
    const std::string missingRelative = "boundary-missing-" + std::to_string(getpid());

    struct Case {
        const char* name;
        std::string directory;
        ConfigStatus expected;
        bool reported;  // with line 70 and a text naming the directory
    };
    const std::vector<Case> cases = {
        {"missing absolute directory", sandbox.file("absent"), CFG_NOT_FOUND, false},
        {"missing directory below a missing one", sandbox.file("absent/deeper"), CFG_NOT_FOUND,
         false},
        {"missing directory beside the executable", missingRelative, CFG_NOT_FOUND, false},
        {"link to nothing", sandbox.file("dangling"), CFG_NOT_FOUND, false},
        {"regular file", sandbox.file("Personal.xml"), CFG_FAILED, true},
    };
    const ErrorReportFunction reportFunctions[] = {ReportLog::report, nullptr};
    for (const Case& failure : cases) {
        for (ErrorReportFunction report : reportFunctions) {
            SCOPED_TRACE(std::string(failure.name) +
                         (report == nullptr ? ", no report function" : ", report function"));
            ReportLog::clear();
            // Set again for each call, so a handle written by one case cannot affect the check of
            // the next.
            ConfigModuleHandle handle = sentinelModule;
            EXPECT_EQ(statusName(table().create(failure.directory.c_str(), report, &handle)),
                      statusName(failure.expected));
            EXPECT_EQ(handle, sentinelModule);
            const std::vector<std::string>& messages = ReportLog::messages();
            if (!failure.reported || report == nullptr) {
                // The streamed text is evaluated only when the expectation fails, that is when
                // there is a message, so front() is not called on an empty vector.
                EXPECT_TRUE(messages.empty()) << messages.front();
                continue;
            }
            // An ASSERT rather than an EXPECT, because the next two lines index the first message.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind(lineSeventyPrefix, 0), 0u) << messages[0];
            EXPECT_NE(messages[0].find(failure.directory), std::string::npos) << messages[0];
        }
    }
    // Personal.xml doubles as the "regular file" case, so this also shows that using it as a
    // directory did not change it.
    EXPECT_EQ(sandbox.read("Personal.xml"), configText(""));
}

TEST(Create, ReportsADirectoryThatCannotBeListed) {
    Sandbox sandbox;
    const std::string locked = sandbox.file("locked");
    std::filesystem::create_directory(locked);
    writeFile(locked + "/Personal.xml", configText(""));
    // The permissions are removed last, because mode 0 would keep an unprivileged process from
    // creating the file inside.
    chmod(locked.c_str(), 0);
    // Fetches the table in the parent, so the child's call after dropping its privileges is not
    // the first one.
    table();

    // An unprivileged child: root would list the directory anyway.
    ChildProcess child([&] {
        // The lambda's result is what wait() is compared with below, so each failed check returns
        // its own number and the first failure ends the child.
        if (!dropPrivileges()) {
            return 10;
        }
        ReportLog::clear();
        ConfigModuleHandle handle = sentinelModule;
        if (table().create(locked.c_str(), ReportLog::report, &handle) != CFG_FAILED) {
            return 11;
        }
        if (handle != sentinelModule) {
            return 12;
        }
        const std::vector<std::string>& messages = ReportLog::messages();
        if (messages.size() != 1) {
            return 13;
        }
        if (messages[0].rfind(lineSeventyPrefix, 0) != 0 ||
            messages[0].find(locked) == std::string::npos) {
            return 14;
        }
        return 0;
    });
    EXPECT_EQ(child.wait(), 0)
        << "10: privileges not dropped, 11: status not CFG_FAILED, 12: handle written, "
           "13: not exactly one report, 14: report without line 70 or the path";
}

TEST(Create, ResolvesTheDirectoryArgument) {
    // Each case reads the key "where/x" from the directory the module chose. A decoy of the
    // same relative name in the working directory shows a resolution against it.
    ExecutableSideDirectory besideExecutable;
    // With an empty path, the nested names below would become absolute: "" + "/sub/dir" is a
    // directory at the root of the file system. The test stops before creating anything there.
    ASSERT_FALSE(besideExecutable.path().empty());
    Sandbox workingDirectory;
    Sandbox absolute;
    const std::string relativeName = besideExecutable.name();
    // The empty suffix is the directory itself, the second adds two levels, and the third holds a
    // backslash, which on a POSIX system is an ordinary character of a name and not a separator.
    for (const std::string nested : {"", "/sub/dir", "/back\\slash"}) {
        std::filesystem::create_directories(besideExecutable.path() + nested);
        // The suffix becomes part of the value, so "beside the executable/sub/dir" shows both the
        // base that was used and that the whole relative path was followed.
        writeFile(besideExecutable.path() + nested + "/Personal.xml",
                  configText(settings("beside the executable" + nested, {"where"})));
        std::filesystem::create_directories(workingDirectory.file(relativeName + nested));
        writeFile(workingDirectory.file(relativeName + nested + "/Personal.xml"),
                  configText(settings("decoy in the working directory", {"where"})));
    }
    workingDirectory.write("Personal.xml", configText(settings("working directory", {"where"})));
    absolute.write("Personal.xml", configText(settings("absolute", {"where"})));

    struct Case {
        std::string directory;
        std::string expected;
    };
    // The empty string is the one argument that selects the working directory. A relative name,
    // with or without "./", has to find the copy beside the executable although the same name
    // exists in the working directory.
    const std::vector<Case> cases = {
        {"", "working directory"},
        {absolute.path(), "absolute"},
        {absolute.path() + "/", "absolute"},
        {relativeName, "beside the executable"},
        {"./" + relativeName, "beside the executable"},
        {relativeName + "/sub/dir", "beside the executable/sub/dir"},
        {relativeName + "/back\\slash", "beside the executable/back\\slash"},
    };
    // Entered after all files are written and before a module is created, so the decoys are
    // reachable by the relative names at the moment the module resolves its argument.
    WorkingDirectory inside(workingDirectory.path());
    for (const Case& resolution : cases) {
        SCOPED_TRACE("directory \"" + resolution.directory + "\"");
        Module module(resolution.directory);
        TextRead read = readText(module.handle(), 0, "where/x");
        EXPECT_EQ(statusName(read.status), statusName(CFG_OK));
        EXPECT_EQ(read.text, resolution.expected);
    }
}

TEST(Create, IndexesTheXmlFilesOfTheDirectoryItself) {
    // Every file that could answer holds the same keys, each with the file's own label, so a
    // read shows which file answered.
    const std::vector<std::string> keys = {"main", "sub", "link", "dirlink", "deep", "Upper"};
    Sandbox sandbox;
    // The section file holds all the keys too, so a name that is not indexed gives the answer
    // "Personal.xml" rather than a missing key.
    sandbox.write("Personal.xml", configText(settings("Personal.xml", keys)));
    sandbox.write("Personal.main.xml", configText(settings("Personal.main.xml", keys)));
    sandbox.write("Shared.xml", configText(settings("Shared.xml", keys)));
    sandbox.write("notes.txt", "not a configuration file");
    sandbox.write("Upper.XML", configText(settings("Upper.XML", keys)));
    sandbox.write("Personal.Upper.XML", configText(settings("Personal.Upper.XML", keys)));
    // No case looks this directory up. It is there so that creating the module meets a directory
    // with a matching extension and still succeeds without a report.
    std::filesystem::create_directory(sandbox.file("old.xml"));
    std::filesystem::create_directory(sandbox.file("Personal.sub.xml"));
    std::filesystem::create_directory(sandbox.file("targets"));
    // The target's own name does not end in .xml, so its label can appear only through the link
    // beside Personal.xml.
    sandbox.write("targets/linked.data", configText(settings("linked file", keys)));
    // A relative target is resolved from the directory holding the link, here the sandbox,
    // whatever the working directory is.
    std::filesystem::create_symlink("targets/linked.data", sandbox.file("Personal.link.xml"));
    std::filesystem::create_directory_symlink("targets", sandbox.file("Personal.dirlink.xml"));
    std::filesystem::create_directory(sandbox.file("nested"));
    sandbox.write("nested/Personal.deep.xml", configText(settings("nested", keys)));

    struct Case {
        const char* name;
        unsigned section;
        const char* key;
        const char* answeredBy;
    };
    // For example, "main/x" in section 0 is answered by Personal.main.xml, while in section 1 the
    // same key is answered by Shared.xml because there is no Shared.main.xml.
    const std::vector<Case> cases = {
        {"a keyed file", 0, "main/x", "Personal.main.xml"},
        {"the shared file", 1, "main/x", "Shared.xml"},
        {"a directory named like a file", 0, "sub/x", "Personal.xml"},
        {"a link to a file", 0, "link/x", "linked file"},
        {"a link to a directory", 0, "dirlink/x", "Personal.xml"},
        {"a file in a subdirectory", 0, "deep/x", "Personal.xml"},
        {"an upper-case extension", 0, "Upper/x", "Personal.xml"},
    };
    ReportLog::clear();
    Module module(sandbox.path());
    for (const Case& lookup : cases) {
        SCOPED_TRACE(lookup.name);
        TextRead read = readText(module.handle(), lookup.section, lookup.key);
        EXPECT_EQ(statusName(read.status), statusName(CFG_OK));
        EXPECT_EQ(read.text, lookup.answeredBy);
    }
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST(Create, IndexIsFixedWhenTheModuleIsCreated) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configText(settings("Personal.xml", {"late"})));
    ReportLog::clear();
    // The order matters: this module is created before the two files below are written and the
    // other one after them, so both see the same directory but start from different listings.
    Module early(sandbox.path());
    sandbox.write("Personal.late.xml", configText(settings("Personal.late.xml", {"late"})));
    sandbox.write("Shared.xml", configText(settings("Shared.xml", {"late"})));
    Module late(sandbox.path());

    struct Case {
        const char* name;
        unsigned section;
        // There is no matching field for the late module, because both of its reads have to return
        // CFG_OK.
        ConfigStatus earlyStatus;
        const char* earlyText;
        const char* lateText;
    };
    const std::vector<Case> cases = {
        // The keyed file is no candidate for the early module, so the section file answers.
        {"keyed file added later", 0, CFG_OK, "Personal.xml", "Personal.late.xml"},
        // The section file is on disk but not in the early module's index.
        {"section file added later", 1, CFG_NOT_FOUND, "", "Shared.xml"},
    };
    for (const Case& added : cases) {
        SCOPED_TRACE(added.name);
        TextRead before = readText(early.handle(), added.section, "late/x");
        EXPECT_EQ(statusName(before.status), statusName(added.earlyStatus));
        EXPECT_EQ(before.text, added.earlyText);
        TextRead after = readText(late.handle(), added.section, "late/x");
        EXPECT_EQ(statusName(after.status), statusName(CFG_OK));
        EXPECT_EQ(after.text, added.lateText);
    }
    EXPECT_TRUE(ReportLog::messages().empty()) << ReportLog::messages().front();
    // The early module failed to find this file although it exists; the comparison shows that the
    // failed lookup did not replace or alter it.
    EXPECT_EQ(sandbox.read("Shared.xml"), configText(settings("Shared.xml", {"late"})));
}

TEST(Destroy, FreesCachedDocumentsWithoutWritingThem) {
    // Tabs and blank lines: any rewrite by the module would change the bytes.
    const std::string handEdited =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n\n\t<Printing>\n\t\t<Top value=\"20\"/>\n"
        "\t</Printing>\n</daxo_vemrakit>\n";
    Sandbox sandbox;
    sandbox.write("Personal.xml", handEdited);
    const std::string path = sandbox.file("Personal.xml");
    // A fixed time well in the past, with a nanosecond part. A rewrite would set the current time,
    // so even one that produced identical bytes would be noticed.
    const timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    {
        // Reads, queries and iterates first, so that destroy has a module that has already worked
        // with the file.
        Module module(sandbox.path());
        EXPECT_EQ(module.getInteger("Printing/Top"), 20);
        EXPECT_EQ(module.query("Printing/Top"), KEY_WRITABLE | KEY_EXISTS);
        ConfigKey printing = makeKey("Printing");
        ConfigIteratorHandle iterator = nullptr;
        ASSERT_EQ(table().openChildren(module.handle(), &printing, &iterator), CFG_OK);
        ConfigKey entry{};
        ASSERT_EQ(table().nextChild(iterator, &entry), CFG_OK);
        // The entry is released while its iterator is still open, since freeEntry takes the
        // iterator as an argument.
        table().freeEntry(iterator, &entry);
        EXPECT_EQ(table().closeChildren(iterator), CFG_OK);
        // Destroyed explicitly so that the status can be checked, before the file is examined.
        EXPECT_EQ(module.destroy(), CFG_OK);
    }

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(sandbox.read("Personal.xml"), handEdited);
    // Writing a new file and renaming it over the old one would leave the same name with another
    // inode number.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path())) {
        names.insert(entry.path().filename().string());
    }
    // The lock file is the one extra name allowed after these calls. An exact set also catches
    // temporary files or backups left in the directory.
    EXPECT_EQ(names, (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}
