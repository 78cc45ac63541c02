// What an unprivileged user sees and may do: query flags of read-only files, writes to files
// of other users and in directories it may not write. The calls run in a child that has
// become the user "nobody" (when the tests run as root).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::ChildProcess;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::namesIn;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

constexpr uid_t nobody = 65534;

bool runningAsRoot() {
    return geteuid() == 0;
}

// Makes `path` writable by the unprivileged user: its own file when the tests run as root.
void makeWritableForUser(const std::string& path) {
    if (runningAsRoot()) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// Makes `path` readable and not writable by the unprivileged user.
void makeReadOnlyForUser(const std::string& path) {
    // Root keeps the file, so that "nobody" may not write it; for any other user only the
    // mode can forbid it.
    ASSERT_EQ(chmod(path.c_str(), runningAsRoot() ? 0644 : 0444), 0);
}

// Runs `body` as the unprivileged user in a child; expects it to pass.
void expectAsUser(const std::function<void()>& body) {
    vemra_test::table();
    const int status = ChildProcess::checking([&] {
                           ASSERT_TRUE(vemra_test::dropPrivileges());
                           body();
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "the unprivileged child failed (its failures are printed above)";
}

TEST(Permissions, QueryFlagsFollowWhoMayWriteTheFile) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    sandbox.copyFixture("process-Personal.xml", "Shared.xml");
    makeWritableForUser(sandbox.file("Personal.xml"));
    makeReadOnlyForUser(sandbox.file("Shared.xml"));
    const vemra_test::FileState writableBefore = fileState(sandbox.file("Personal.xml"));
    const vemra_test::FileState readOnlyBefore = fileState(sandbox.file("Shared.xml"));

    struct Case {
        const char* name;
        unsigned section;
        const char* path;
        int flags;
    };
    const Case cases[] = {
        {"existing key of a writable file", 0, "Printing/Margins/Top", KEY_WRITABLE | KEY_EXISTS},
        {"missing key of a writable file", 0, "Printing/Missing", KEY_WRITABLE},
        {"existing key of a read-only file", 1, "Printing/Margins/Top", KEY_EXISTS},
        {"missing key of a read-only file", 1, "Printing/Missing", 0},
        {"named value of a read-only file", 1, "Printing/Paper size", 0},
    };
    expectAsUser([&] {
        Module module(sandbox.path());
        for (const Case& query : cases) {
            EXPECT_EQ(module.query(query.path, query.section), query.flags) << query.name;
        }
    });

    expectUnchanged(writableBefore, sandbox.file("Personal.xml"));
    expectUnchanged(readOnlyBefore, sandbox.file("Shared.xml"));
    // Queries take no lock.
    EXPECT_EQ(namesIn(sandbox.path()), (std::set<std::string>{"Personal.xml", "Shared.xml"}));
}

TEST(Permissions, QueryNeverCreatesTheFile) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    const std::string path = sandbox.file("Personal.xml");
    Module module(sandbox.path());
    ASSERT_EQ(module.query("Printing/Margins/Top"), KEY_WRITABLE | KEY_EXISTS);
    ASSERT_EQ(unlink(path.c_str()), 0);

    ReportLog::clear();
    ConfigKey key = vemra_test::makeKey("Printing/Margins/Top");
    int32_t flags = 4711;
    EXPECT_EQ(vemra_test::table().queryKey(module.handle(), &key, &flags), CFG_FAILED);
    EXPECT_EQ(flags, 4711);
    ASSERT_EQ(ReportLog::messages().size(), 1u);
    const std::string& report = ReportLog::messages()[0];
    EXPECT_EQ(report.rfind(boundaryReport(70, ""), 0), 0u) << report;
    EXPECT_NE(report.find(path), std::string::npos) << report;
    EXPECT_NE(report.find("No such file or directory"), std::string::npos) << report;
    EXPECT_TRUE(namesIn(sandbox.path()).empty());
}

TEST(Permissions, WriteToAnotherUsersFileKeepsItsOwner) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs a file of another user: run as root";
    }
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    const std::string path = sandbox.file("Personal.xml");
    // Writable by everyone, owned by root, in a directory everyone may write: a new file
    // renamed over it would belong to the writer.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const vemra_test::FileState before = fileState(path);

    expectAsUser([&] {
        Module module(sandbox.path());
        EXPECT_EQ(module.setText("Printing/Margins/Top", "99"), CFG_OK);
        EXPECT_EQ(module.deleteKey("Network"), CFG_OK);
    });

    const vemra_test::FileState after = fileState(path);
    EXPECT_EQ(after.owner, 0u);
    EXPECT_EQ(after.group, 0u);
    EXPECT_EQ(after.mode & 07777, 0666u);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_NE(vemra_test::parseXmlFile(path), nullptr);
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 99);
    EXPECT_EQ(reader.getText("Network/Proxy"), "<none>");
    EXPECT_EQ(namesIn(sandbox.path()),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

TEST(Permissions, ReadOnlyFileOfAnotherUserIsNotReplaced) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs a file of another user: run as root";
    }
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    const std::string path = sandbox.file("Personal.xml");
    // The directory would let "nobody" rename a file over it; the file itself may not be
    // written.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const vemra_test::FileState before = fileState(path);

    expectAsUser([&] {
        Module module(sandbox.path());
        const std::vector<std::string> refused = {boundaryReport(
            70, "Failed to save configuration file: " + path + ": Permission denied")};
        ReportLog::clear();
        EXPECT_EQ(module.setText("Printing/Margins/Top", "99"), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        ReportLog::clear();
        EXPECT_EQ(module.deleteKey("Network"), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.getText("Network/Proxy"), "proxy.example");
    });

    expectUnchanged(before, path);
    EXPECT_EQ(namesIn(sandbox.path()),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

TEST(Permissions, WritableFileInAReadOnlyDirectoryIsWrittenInPlace) {
    Sandbox sandbox;
    const std::string directory = sandbox.file("fixed");
    ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
    const std::string path = directory + "/Personal.xml";
    vemra_test::writeFile(path, vemra_test::fixture("process-Personal.xml"));
    vemra_test::writeFile(path + ".lock", "");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0666), 0);
    ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
    const vemra_test::FileState before = fileState(path);

    expectAsUser([&] {
        Module module(directory);
        EXPECT_EQ(module.setText("Printing/Margins/Top", "99"), CFG_OK);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 99);
    });

    EXPECT_EQ(fileState(path).inode, before.inode);
    EXPECT_NE(vemra_test::parseXmlFile(path), nullptr);
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
    Module reader(directory);
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 99);
}

// Readers need no write access: where no lock file exists and none can be made, no writer can
// have made one either, and a reader reads without one; writers still need the lock.
TEST(Permissions, LockFileThatCannotBeCreatedStopsWritesButNotReads) {
    Sandbox sandbox;
    const std::string directory = sandbox.file("fixed");
    ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
    const std::string path = directory + "/Personal.xml";
    vemra_test::writeFile(path, vemra_test::fixture("process-Personal.xml"));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
    const vemra_test::FileState before = fileState(path);

    expectAsUser([&] {
        Module module(directory);
        const std::vector<std::string> refused = {boundaryReport(70, "Permission denied")};
        ReportLog::clear();
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.query("Printing/Margins/Top"), KEY_WRITABLE | KEY_EXISTS);
        EXPECT_TRUE(ReportLog::messages().empty());
        EXPECT_EQ(module.setInteger("Printing/Margins/Top", 1), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        ReportLog::clear();
        EXPECT_EQ(module.deleteKey("Printing"), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    });

    expectUnchanged(before, path);
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"Personal.xml"}));
}

// A user who may read the file and the directory, but not write the lock file, reads without
// the lock: it never waits for writers, and so can never make them wait. Its reads are whole
// all the same (see ReadOnlyNeighbour.ReadsWholeDocumentsWithoutTheLock).
TEST(Permissions, ReaderWhoMayNotWriteTheLockFileReadsWithoutIt) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs files of another user: run as root";
    }
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    const std::string path = sandbox.file("Personal.xml");
    const std::string lockPath = path + ".lock";
    sandbox.write("Personal.xml.lock", "");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(lockPath.c_str(), 0644), 0);
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
    const vemra_test::FileState before = fileState(path);

    // Also while root's writer holds the lock.
    vemra_test::ForeignLock writer(lockPath, F_WRLCK);
    ASSERT_TRUE(writer.held());
    expectAsUser([&] {
        Module module(sandbox.path());
        ReportLog::clear();
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.query("Printing/Margins/Top"), KEY_EXISTS);
        ConfigKey printing = vemra_test::makeKey("Printing");
        ConfigIteratorHandle iterator = nullptr;
        EXPECT_EQ(vemra_test::table().openChildren(module.handle(), &printing, &iterator), CFG_OK);
        if (iterator != nullptr) {
            vemra_test::table().closeChildren(iterator);
        }
        EXPECT_TRUE(ReportLog::messages().empty())
            << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
        EXPECT_EQ(module.setInteger("Printing/Margins/Top", 1), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(),
                  std::vector<std::string>{boundaryReport(70, "Permission denied")});
    });
    EXPECT_EQ(writer.release(), 0);
    expectUnchanged(before, path);
}

// On a read-only file system nobody can write, so there is no writer to wait for: reads go
// through without a lock file, writes fail with the system's reason.
TEST(Permissions, ReadOnlyFileSystemIsReadWithoutALockFile) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs to mount a file system: run as root";
    }
    Sandbox sandbox;
    const std::string mountPoint = sandbox.file("mounted");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    vemra_test::table();
    const int status =
        ChildProcess::checking([&] {
            // A mount of this child's own, gone with it.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
                vemra_test::skipInChild("cannot mount a file system here");
            }
            vemra_test::writeFile(mountPoint + "/Personal.xml",
                                  vemra_test::fixture("process-Personal.xml"));
            ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                      0);
            Module module(mountPoint);
            ReportLog::clear();
            EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            EXPECT_EQ(module.query("Printing/Margins/Top"), KEY_EXISTS);
            EXPECT_TRUE(ReportLog::messages().empty())
                << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
            EXPECT_EQ(module.setInteger("Printing/Margins/Top", 1), CFG_FAILED);
            EXPECT_EQ(ReportLog::messages(),
                      std::vector<std::string>{boundaryReport(70, "Read-only file system")});
            EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"Personal.xml"}));
        }).wait(std::chrono::seconds(60));
    if (status == vemra_test::childSkipped) {
        GTEST_SKIP() << "cannot mount a file system here";
    }
    EXPECT_EQ(status, 0);
}

// Under fs.protected_regular, opening an existing file of someone else with O_CREAT in a
// sticky directory is refused, also to root: a lock file another user made must still be
// usable.
TEST(Permissions, LockFileOfAnotherUserInAStickyDirectoryIsUsed) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs files of another user: run as root";
    }
    Sandbox sandbox;
    const std::string directory = sandbox.file("shared");
    ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
    ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
    const std::string path = directory + "/Personal.xml";
    vemra_test::writeFile(path, vemra_test::fixture("process-Personal.xml"));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The other user reads first and so makes the lock file.
    expectAsUser([&] {
        Module module(directory);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    });
    struct stat lockStatus;
    ASSERT_EQ(stat((path + ".lock").c_str(), &lockStatus), 0);
    ASSERT_EQ(lockStatus.st_uid, nobody);

    Module module(directory);
    ReportLog::clear();
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
    EXPECT_TRUE(ReportLog::messages().empty())
        << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
}

// A configuration file the user may not read is a failure with its reason, never a missing
// file: a host must not take its defaults for the settings it cannot see.
TEST(Permissions, FileTheUserMayNotReadIsAFailureNeverNotFound) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs a file of another user: run as root";
    }
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    const std::string path = sandbox.file("Personal.xml");
    sandbox.write("Personal.xml.lock", "");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(sandbox.file("Personal.xml.lock").c_str(), 0666), 0);
    expectAsUser([&] {
        Module module(sandbox.path());
        const std::vector<std::string> refused = {boundaryReport(
            70, "Configuration file '" + path + "' could not be read: Permission denied")};
        ConfigKey key = vemra_test::makeKey("Printing/Margins/Top", 0, Integer);
        key.defaultInteger = 7;
        ConfigValue record{};
        ReportLog::clear();
        EXPECT_EQ(vemra_test::table().getValue(module.handle(), &key, &record), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        int32_t flags = 0;
        ReportLog::clear();
        EXPECT_EQ(vemra_test::table().queryKey(module.handle(), &key, &flags), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
        ConfigIteratorHandle iterator = nullptr;
        ReportLog::clear();
        EXPECT_EQ(vemra_test::table().openChildren(module.handle(), &key, &iterator), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), refused);
    });
}

}  // namespace
