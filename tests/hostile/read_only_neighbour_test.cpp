// A neighbour who may only read a section: whatever it does with the lock file, it holds no
// lock that keeps the section's writers out, and its own reads, made without the lock, are
// whole. The neighbour is a real process of the user 65534 beside root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::Signal;

// The neighbour's exit status.
enum Outcome { NothingHeld = 0, HeldALock = 1, NotDropped = 2, ReadFailed = 3, NoSignal = 4 };

// Tries every way of locking the lock file open for reading that a program has: a POSIX
// record lock, an open-file-description lock and flock, through a descriptor for reading and
// one for writing. The descriptors of locks taken stay open, and with them the locks.
bool lockByEveryMeans(const std::string& lockPath) {
    bool held = false;
    for (const int access : {O_RDONLY, O_RDWR}) {
        const short type = access == O_RDONLY ? F_RDLCK : F_WRLCK;
        for (int means = 0; means < 3; ++means) {
            const int descriptor = open(lockPath.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor < 0) {
                continue;
            }
            struct flock range = {};
            range.l_type = type;
            range.l_whence = SEEK_SET;
            bool taken = false;
            if (means == 0) {
                taken = fcntl(descriptor, F_SETLK, &range) == 0;
            } else if (means == 1) {
                taken = fcntl(descriptor, F_OFD_SETLK, &range) == 0;
            } else {
                taken = flock(descriptor, (type == F_RDLCK ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
            }
            if (taken) {
                held = true;
            } else {
                close(descriptor);
            }
        }
    }
    return held;
}

// Where the lock file the neighbour finds comes from.
enum class LockFileOrigin {
    // Root's reader made it.
    rootsReader,
    // An earlier version of the library made it, readable by everyone.
    earlierVersion,
    // None was there when the neighbour read, in a directory where anyone may make files.
    neighboursReader,
};

TEST(ReadOnlyNeighbour, HoldsNoLockThatStopsWriters) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs a second user: run as root";
    }
    struct Case {
        const char* name;
        LockFileOrigin origin;
    };
    for (const Case& lockCase : {Case{"made by root's reader", LockFileOrigin::rootsReader},
                                 Case{"left by an earlier version", LockFileOrigin::earlierVersion},
                                 Case{"none when the neighbour read, in a sticky directory",
                                      LockFileOrigin::neighboursReader}}) {
        SCOPED_TRACE(lockCase.name);
        Sandbox sandbox;
        ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
        const std::string directory = sandbox.file("section");
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        if (lockCase.origin == LockFileOrigin::neighboursReader) {
            ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
        }
        const std::string path = directory + "/Personal.xml";
        const std::string lockPath = path + ".lock";
        vemra_test::writeFile(path, vemra_test::fixture("process-Personal.xml"));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        if (lockCase.origin == LockFileOrigin::rootsReader) {
            Module root(directory);
            ASSERT_EQ(root.getInteger("Printing/Margins/Top"), 20);
        } else if (lockCase.origin == LockFileOrigin::earlierVersion) {
            vemra_test::writeFile(lockPath, "");
            ASSERT_EQ(chmod(lockPath.c_str(), 0644), 0);
        }

        vemra_test::table();
        Signal read;
        Signal go;
        Signal holding;
        Signal done;
        ChildProcess neighbour([&]() -> int {
            if (!vemra_test::dropPrivileges()) {
                return NotDropped;
            }
            {
                Module module(directory, nullptr);
                if (module.getInteger("Printing/Margins/Top") != 20) {
                    return ReadFailed;
                }
            }
            read.notify();
            if (!go.waitFor()) {
                return NoSignal;
            }
            const bool held = lockByEveryMeans(lockPath);
            holding.notify();
            if (!done.waitFor(60000)) {
                return NoSignal;
            }
            return held ? HeldALock : NothingHeld;
        });
        ASSERT_TRUE(read.waitFor()) << "the neighbour could not read";
        Module root(directory);
        // Root's first write comes before the neighbour tries anything, and makes the lock
        // file where there was none.
        EXPECT_EQ(root.setInteger("Printing/Margins/Top", 21), CFG_OK);
        go.notify();
        ASSERT_TRUE(holding.waitFor());
        std::vector<ConfigStatus> statuses;
        for (int value = 0; value < 10; ++value) {
            statuses.push_back(root.setInteger("Printing/Margins/Top", value));
        }
        done.notify();
        EXPECT_EQ(statuses, std::vector<ConfigStatus>(10, CFG_OK));
        EXPECT_EQ(neighbour.wait(), NothingHeld)
            << "1: held a lock, 2: could not become 65534, 3: could not read, 4: no signal";
    }
}

// A value of `length` copies of one letter: a read that mixed two saves shows as a value of
// two letters.
std::string uniformValue(int round, size_t length) {
    return std::string(length, static_cast<char>('a' + round % 26));
}

bool isUniform(const std::string& value, size_t length) {
    return value.size() == length && value.find_first_not_of(value[0]) == std::string::npos;
}

// Root writes while the neighbour, who may not open the lock file, reads without the lock:
// every read gives one whole value, whether the saves replace the file by a rename or, for a
// file of another user, write it in place.
TEST(ReadOnlyNeighbour, ReadsWholeDocumentsWithoutTheLock) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs a second and a third user: run as root";
    }
    constexpr size_t length = 6000;
    constexpr uid_t thirdUser = 65533;
    struct Case {
        const char* name;
        uid_t owner;
    };
    for (const Case& saveCase : {Case{"replaced by a rename", 0},
                                 Case{"another user's file, saved in place", thirdUser}}) {
        SCOPED_TRACE(saveCase.name);
        Sandbox sandbox;
        ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
        const std::string path = sandbox.file("Personal.xml");
        vemra_test::writeFile(
            path, vemra_test::configText("<Block value=\"" + uniformValue(0, length) + "\"/>"));
        ASSERT_EQ(chown(path.c_str(), saveCase.owner, saveCase.owner), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        Module root(sandbox.path());
        ASSERT_EQ(root.setText("Block", uniformValue(1, length)), CFG_OK);
        struct stat lockStatus;
        ASSERT_EQ(stat((path + ".lock").c_str(), &lockStatus), 0);
        ASSERT_EQ(lockStatus.st_mode & 0077, 0u) << "the neighbour may open the lock file";

        vemra_test::table();
        Signal reading;
        Signal done;
        constexpr int rounds = 150;
        ChildProcess neighbour([&]() -> int {
            if (!vemra_test::dropPrivileges()) {
                return NotDropped;
            }
            Module module(sandbox.path());
            bool whole = true;
            bool told = false;
            for (bool last = false; !last;) {
                last = done.waitFor(0);
                const std::string value = module.getText("Block");
                if (!isUniform(value, length)) {
                    std::printf("[neighbour] read %zu bytes: %.40s (%s)\n", value.size(),
                                value.c_str(),
                                vemra_test::ReportLog::messages().empty()
                                    ? ""
                                    : vemra_test::ReportLog::messages().back().c_str());
                    std::fflush(stdout);
                    whole = false;
                }
                if (!told) {
                    reading.notify();
                    told = true;
                }
                if (last && value != uniformValue(rounds - 1, length)) {
                    return ReadFailed;
                }
            }
            return whole ? NothingHeld : HeldALock;
        });
        ASSERT_TRUE(reading.waitFor());
        for (int round = 2; round < rounds; ++round) {
            ASSERT_EQ(root.setText("Block", uniformValue(round, length)), CFG_OK);
        }
        done.notify();
        EXPECT_EQ(neighbour.wait(), NothingHeld)
            << "1: a read gave a value that is not one saved, 2: could not become 65534, 3: "
               "the last value was not read";
        struct stat fileStatus;
        ASSERT_EQ(stat(path.c_str(), &fileStatus), 0);
        EXPECT_EQ(fileStatus.st_uid, saveCase.owner);
    }
}

}  // namespace
