// A lock file kept open across operations still locks what the path names, also after the
// file was deleted by hand and in a child after fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "harness/child_process.h"
#include "support/reader_writer_lock.h"
#include "harness/host_library.h"
#include "support/lock_file.h"
#include "support/lock_file_cache.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

using Pellux::Util::ExclusiveFileLock;
using Pellux::Util::LockFile;
using Pellux::Util::SharedFileLock;
using vemra_test::ChildProcess;
using vemra_test::Sandbox;

namespace {

const boost::posix_time::time_duration shortWait = boost::posix_time::milliseconds(100);

}  // namespace

TEST(LockFile, LockFileDeletedByHandIsLeftForTheOneThePathNames) {
    Sandbox sandbox;
    const std::string config = sandbox.file("Personal.xml");
    LockFile writerFile(config);
    LockFile readerFile(config);
    for (LockFile* lockFile : {&writerFile, &readerFile}) {
        ExclusiveFileLock first(*lockFile);
        ASSERT_TRUE(first.lock(shortWait));
    }
    ASSERT_EQ(unlink((config + ".lock").c_str()), 0);
    vemra_test::ForeignLock foreign(config + ".lock", F_WRLCK);
    ASSERT_TRUE(foreign.held());

    ExclusiveFileLock writer(writerFile);
    EXPECT_FALSE(writer.lock(shortWait)) << "locked the deleted file, which guards no one";

    SharedFileLock reader(readerFile);
    ASSERT_TRUE(reader.lock(shortWait)) << "a reader of a current document does not check";
    EXPECT_FALSE(reader.confirm(shortWait)) << "a reader about to parse must check";
}

TEST(LockFile, ChildAfterForkLocksThroughADescriptorOfItsOwn) {
    Sandbox sandbox;
    LockFile lockFile(sandbox.file("Personal.xml"));
    ExclusiveFileLock parentLock(lockFile);
    ASSERT_TRUE(parentLock.lock(shortWait));
    // With the inherited descriptor the child would share the parent's lock and get it.
    ChildProcess child([&lockFile] {
        ExclusiveFileLock childLock(lockFile);
        return childLock.lock(shortWait) ? 1 : 0;
    });
    EXPECT_EQ(child.wait(), 0) << "the child took a lock that its parent holds";
    parentLock.unlock();
    ChildProcess later([&lockFile] {
        ExclusiveFileLock childLock(lockFile);
        return childLock.lock(shortWait) ? 0 : 1;
    });
    EXPECT_EQ(later.wait(), 0) << "the child could not lock a free lock file";
}

namespace {

// The descriptors of this process that refer to lock files.
std::vector<int> lockFileDescriptors() {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
        const std::string suffix = ".lock";
        if (target.size() > suffix.size() &&
            target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

}  // namespace

TEST(LockFile, KeptDescriptorsAreNeverTheStandardStreams) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    vemra_test::table();
    // Exit codes: 0 all well, 1 create failed, 2 a call failed, 3 a standard stream was
    // taken by a lock file.
    ChildProcess host([&] {
        for (int stream = 0; stream <= 2; ++stream) {
            close(stream);
        }
        ConfigModuleHandle module = nullptr;
        if (vemra_test::table().create(sandbox.path().c_str(), nullptr, &module) != CFG_OK) {
            return 1;
        }
        ConfigKey key = vemra_test::makeKey("Printing/Margins/Top", 0, Integer);
        ConfigValue value{};
        ConfigValue written{};
        written.type = Integer;
        written.integer = 21;
        if (vemra_test::table().getValue(module, &key, &value) != CFG_OK ||
            vemra_test::table().setValue(module, &key, &written) != CFG_OK) {
            return 2;
        }
        for (int stream = 0; stream <= 2; ++stream) {
            if (fcntl(stream, F_GETFD) != -1) {
                return 3;
            }
        }
        return lockFileDescriptors().empty() ? 2 : 0;
    });
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(sandbox.read("Personal.xml.lock"), "");
}

TEST(LockFile, ChildAfterForkInheritsNoLockFileDescriptor) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    sandbox.copyFixture("process-Personal.xml", "Shared.xml");
    vemra_test::Module module(sandbox.path());
    ASSERT_EQ(module.getInteger("Printing/Margins/Top", -1, 0), 20);
    ASSERT_EQ(module.getInteger("Printing/Margins/Top", -1, 1), 20);
    ASSERT_EQ(lockFileDescriptors().size(), 2u);
    // The child never touches the module: it must not hold the lock files all the same.
    ChildProcess child([] { return static_cast<int>(lockFileDescriptors().size()); });
    EXPECT_EQ(child.wait(), 0) << "lock file descriptors inherited by the child";
    EXPECT_EQ(lockFileDescriptors().size(), 2u) << "the parent lost its own";
}

TEST(LockFile, LockOfAHostThatDiedIsFreeThoughItsChildLivesOn) {
    Sandbox sandbox;
    const std::string config = sandbox.file("Personal.xml");
    vemra_test::Signal forked;
    vemra_test::Signal childMayEnd;
    // The host takes the lock, forks a worker and dies holding the lock; the worker lives on.
    ChildProcess host([&] {
        LockFile lockFile(config);
        ExclusiveFileLock lock(lockFile);
        if (!lock.lock(shortWait)) {
            return 1;
        }
        ChildProcess worker([&] {
            // Past fork: what the child does with inherited descriptors is done by now.
            forked.notify();
            childMayEnd.waitFor(30000);
            return 0;
        });
        // Ends without waiting for the worker or killing it.
        _exit(0);
    });
    ASSERT_TRUE(forked.waitFor());
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(vemra_test::otherProcessCanLock(config + ".lock", F_WRLCK))
        << "the dead host's lock lives on in its child";
    childMayEnd.notify();
}

// A host reading one key from each of many files keeps only a few of their lock files open,
// and its own descriptors stay available.
TEST(LockFile, ManyFilesKeepFewLockFilesOpen) {
    constexpr int fileCount = 200;
    constexpr rlim_t descriptorLimit = 96;
    Sandbox sandbox;
    for (int f = 0; f < fileCount; ++f) {
        sandbox.write("Personal.F" + std::to_string(f) + ".xml",
                      "<daxo_vemrakit><F" + std::to_string(f) + "><Value value=\"" +
                          std::to_string(f) + "\"/></F" + std::to_string(f) + "></daxo_vemrakit>");
    }
    vemra_test::table();
    const int status = vemra_test::ChildProcess::checking([&] {
                           rlimit limit{};
                           ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
                           limit.rlim_cur = descriptorLimit;
                           ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
                           vemra_test::Module module(sandbox.path());
                           for (int round = 0; round < 2; ++round) {
                               for (int f = 0; f < fileCount; ++f) {
                                   const std::string key = "F" + std::to_string(f) + "/Value";
                                   ASSERT_EQ(module.getInteger(key), f) << key;
                               }
                           }
                           EXPECT_LE(lockFileDescriptors().size(), 48u);
                           const int own = open("/dev/null", O_RDONLY | O_CLOEXEC);
                           EXPECT_GE(own, 0) << "the host has no descriptor left";
                           close(own);
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
}

// Closing a lock file to make room must never drop a lock in use: one caller may hold the locks
// of several files at once (in name order), more than the cache keeps open.
TEST(LockFile, LockFilesInUseAreNotClosedToMakeRoom) {
    Sandbox sandbox;
    Pellux::Util::LockFileCache cache(2);
    std::vector<std::unique_ptr<LockFile>> files;
    std::vector<std::unique_ptr<ExclusiveFileLock>> locks;
    for (int f = 0; f < 4; ++f) {
        files.push_back(std::make_unique<LockFile>(
            sandbox.file("Personal.F" + std::to_string(f) + ".xml"), &cache));
        locks.push_back(std::make_unique<ExclusiveFileLock>(*files.back()));
        ASSERT_TRUE(locks.back()->lock(shortWait));
    }
    for (int f = 0; f < 4; ++f) {
        EXPECT_FALSE(vemra_test::otherProcessCanLock(
            sandbox.file("Personal.F" + std::to_string(f) + ".xml.lock"), F_WRLCK))
            << "the lock of file " << f << " was dropped";
    }
    locks.clear();
    // Once they are let go, the next use closes the oldest beyond the bound.
    ExclusiveFileLock next(*files[0]);
    ASSERT_TRUE(next.lock(shortWait));
    EXPECT_LE(cache.openCount(), 2u);
    for (int f = 1; f < 4; ++f) {
        EXPECT_TRUE(vemra_test::otherProcessCanLock(
            sandbox.file("Personal.F" + std::to_string(f) + ".xml.lock"), F_WRLCK));
    }
}
