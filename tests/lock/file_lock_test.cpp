#include "support/reader_writer_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using Pellux::Util::ExclusiveFileLock;
using Pellux::Util::FileLock;
using Pellux::Util::FileLockError;
using Pellux::Util::SharedFileLock;
using vemra_test::ChildProcess;
using vemra_test::Sandbox;
using vemra_test::Signal;

const boost::posix_time::time_duration shortWait = boost::posix_time::milliseconds(50);
const boost::posix_time::time_duration halfSecond = boost::posix_time::milliseconds(500);

enum Probe { Taken = 0, Conflicts = 1, ProbeFailed = 2 };

// Whether another process could take a POSIX lock of `type` on `lockFilePath` right now.
int probeFromOtherProcess(const std::string& lockFilePath, short type) {
    ChildProcess child([&]() -> int {
        const int descriptor = open(lockFilePath.c_str(), O_RDWR);
        if (descriptor < 0) {
            return ProbeFailed;
        }
        if (vemra_test::takeRecordLock(descriptor, type)) {
            return Taken;
        }
        return errno == EAGAIN || errno == EACCES ? Conflicts : ProbeFailed;
    });
    return child.wait();
}

// Whether the thread `thread` of this process is asleep (state S): blocked in a wait, not
// running or ready to run.
bool threadIsAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::string::size_type command = line.rfind(')');
    return command != std::string::npos && line.compare(command, 4, ") S ") == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FileLockTest : public testing::Test {
  protected:
    Sandbox sandbox;
    const std::string configPath = sandbox.file("Personal.xml");
    const std::string lockFilePath = configPath + ".lock";
};

TEST_F(FileLockTest, LockFileIsCreatedBesideConfigFileAndStaysEmpty) {
    ASSERT_FALSE(sandbox.exists("Personal.xml.lock"));
    {
        SharedFileLock reader(configPath);
        EXPECT_TRUE(sandbox.exists("Personal.xml.lock"));
        ASSERT_TRUE(reader.lock(halfSecond));
        reader.unlock();
    }
    {
        ExclusiveFileLock writer(configPath);
        ASSERT_TRUE(writer.lock(halfSecond));
        writer.unlock();
    }
    struct stat status;
    ASSERT_EQ(lstat(lockFilePath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    // Locking never touches the configuration file itself.
    EXPECT_FALSE(sandbox.exists("Personal.xml"));
}

TEST_F(FileLockTest, ExistingLockFileIsNotTruncated) {
    const std::string planted = "whatever someone left here\n";
    sandbox.write("Personal.xml.lock", planted);
    {
        SharedFileLock reader(configPath);
        ASSERT_TRUE(reader.lock(halfSecond));
    }
    {
        ExclusiveFileLock writer(configPath);
        ASSERT_TRUE(writer.lock(halfSecond));
        writer.unlock();
    }
    EXPECT_EQ(sandbox.read("Personal.xml.lock"), planted);
}

TEST_F(FileLockTest, ExclusiveLockWaitsForBothSharedHoldersInOneProcess) {
    SharedFileLock first(configPath);
    SharedFileLock second(configPath);
    ExclusiveFileLock writer(configPath);
    ASSERT_TRUE(first.lock(shortWait));
    ASSERT_TRUE(second.lock(shortWait));

    EXPECT_FALSE(writer.lock(shortWait));
    EXPECT_FALSE(writer.tryLock());
    first.unlock();
    EXPECT_FALSE(writer.lock(shortWait));
    second.unlock();
    ASSERT_TRUE(writer.lock(shortWait));

    // And the writer keeps out every other object of this process.
    SharedFileLock reader(configPath);
    ExclusiveFileLock otherWriter(configPath);
    EXPECT_FALSE(reader.lock(shortWait));
    EXPECT_FALSE(otherWriter.tryLock());
    writer.unlock();
    EXPECT_TRUE(reader.lock(shortWait));
}

TEST_F(FileLockTest, DestroyingLockedObjectReleasesLock) {
    {
        ExclusiveFileLock writer(configPath);
        ASSERT_TRUE(writer.tryLock());
    }
    {
        ExclusiveFileLock nextWriter(configPath);
        EXPECT_TRUE(nextWriter.tryLock());
    }
    {
        SharedFileLock reader(configPath);
        ASSERT_TRUE(reader.lock(shortWait));
    }
    ExclusiveFileLock writer(configPath);
    EXPECT_TRUE(writer.tryLock());
    writer.unlock();
    EXPECT_EQ(probeFromOtherProcess(lockFilePath, F_WRLCK), Taken);
}

TEST_F(FileLockTest, ClosingAnotherObjectOnTheFileKeepsHeldLock) {
    {
        ExclusiveFileLock writer(configPath);
        ASSERT_TRUE(writer.tryLock());
        {
            SharedFileLock reader(configPath);
            EXPECT_FALSE(reader.lock(shortWait));
        }
        {
            ExclusiveFileLock otherWriter(configPath);
            EXPECT_FALSE(otherWriter.tryLock());
        }
        EXPECT_EQ(probeFromOtherProcess(lockFilePath, F_RDLCK), Conflicts);
    }
    {
        SharedFileLock reader(configPath);
        ASSERT_TRUE(reader.lock(shortWait));
        {
            // A process-wide lock would be dropped by this unlock or by this close.
            SharedFileLock otherReader(configPath);
            ASSERT_TRUE(otherReader.lock(shortWait));
            otherReader.unlock();
        }
        EXPECT_EQ(probeFromOtherProcess(lockFilePath, F_WRLCK), Conflicts);
    }
}

template <class Lock>
int probeWhileHeld(const std::string& configPath, short probeType) {
    Lock held(configPath);
    EXPECT_TRUE(held.lock(shortWait));
    return probeFromOtherProcess(configPath + ".lock", probeType);
}

TEST_F(FileLockTest, HeldLockStopsOtherProcessesPosixLocks) {
    EXPECT_EQ(probeWhileHeld<SharedFileLock>(configPath, F_RDLCK), Taken);
    EXPECT_EQ(probeWhileHeld<SharedFileLock>(configPath, F_WRLCK), Conflicts);
    EXPECT_EQ(probeWhileHeld<ExclusiveFileLock>(configPath, F_RDLCK), Conflicts);
    EXPECT_EQ(probeWhileHeld<ExclusiveFileLock>(configPath, F_WRLCK), Conflicts);
    EXPECT_EQ(probeFromOtherProcess(lockFilePath, F_WRLCK), Taken);
}

TEST_F(FileLockTest, OtherProcessWriteLockMakesLockGiveFalseAfterTimeout) {
    SharedFileLock reader(configPath);
    ExclusiveFileLock writer(configPath);
    vemra_test::ForeignLock holder(lockFilePath, F_WRLCK);
    ASSERT_TRUE(holder.held());

    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(exclusive ? writer.lock(halfSecond) : reader.lock(halfSecond));
        // It waited out its time, and gave up while the holder still held the lock: it did
        // not wait for the holder instead.
        EXPECT_GE(secondsSince(start), 0.4);
        EXPECT_EQ(probeFromOtherProcess(lockFilePath, F_RDLCK), Conflicts);
    }
    EXPECT_FALSE(writer.tryLock());

    EXPECT_EQ(holder.release(), 0);
    EXPECT_TRUE(reader.lock(halfSecond));
    reader.unlock();
    EXPECT_TRUE(writer.lock(halfSecond));
}

// Seen by the order of events, not by time: the waiter is inside its wait (asleep between two
// attempts) before the holder lets go, and its lock is granted after the holder's release.
TEST_F(FileLockTest, LockIsTakenWhenOtherProcessLetsGoDuringTheWait) {
    auto* released = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(released, MAP_FAILED);
    new (released) std::atomic<int>(0);
    Signal held;
    Signal release;
    ChildProcess holder([&] {
        const int descriptor = open(lockFilePath.c_str(), O_RDWR | O_CREAT, 0666);
        if (descriptor < 0 || !vemra_test::takeRecordLock(descriptor, F_WRLCK)) {
            return 2;
        }
        held.notify();
        if (!release.waitFor(60000)) {
            return 3;
        }
        released->store(1);
        close(descriptor);
        return 0;
    });
    ASSERT_TRUE(held.waitFor());

    ExclusiveFileLock writer(configPath);
    std::atomic<pid_t> waiterThread{0};
    std::atomic<int> granted{-1};
    std::atomic<int> releasedAtGrant{-1};
    std::thread waiter([&] {
        waiterThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
        const bool taken = writer.lock(boost::posix_time::seconds(60));
        releasedAtGrant.store(released->load());
        granted.store(taken ? 1 : 0);
    });
    while (waiterThread.load() == 0 || !threadIsAsleep(waiterThread.load())) {
        std::this_thread::yield();
    }
    EXPECT_EQ(granted.load(), -1) << "the lock was granted while the other process held it";
    release.notify();
    waiter.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(releasedAtGrant.load(), 1) << "granted before the holder let go";
    EXPECT_EQ(holder.wait(), 0);
    munmap(released, sizeof(std::atomic<int>));
}

TEST_F(FileLockTest, OtherProcessReadLockAdmitsSharedButStopsExclusive) {
    vemra_test::ForeignLock holder(lockFilePath, F_RDLCK);
    ASSERT_TRUE(holder.held());

    SharedFileLock reader(configPath);
    ExclusiveFileLock writer(configPath);
    EXPECT_TRUE(reader.lock(shortWait));
    EXPECT_FALSE(writer.lock(shortWait));
    reader.unlock();
    EXPECT_FALSE(writer.tryLock());

    EXPECT_EQ(holder.release(), 0);
    EXPECT_TRUE(writer.tryLock());
}

// A program that waits in F_SETLKW for the whole lock file gets it while four writers keep
// taking the lock in turn: the writers hand the lock over with the turnstile free for a moment
// now and then. Counted in handovers, not in time: the program's twenty locks come within far
// fewer than a thousand of the writers' (a few each, where a queue that always held the
// turnstile let the writers take it hundreds of times for each of the program's).
TEST_F(FileLockTest, WholeFileWaiterIsNotStarvedByAQueueOfWriters) {
    auto* shared = static_cast<std::atomic<long>*>(mmap(nullptr, 2 * sizeof(std::atomic<long>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<long>& handovers = *new (&shared[0]) std::atomic<long>(0);
    std::atomic<long>& stop = *new (&shared[1]) std::atomic<long>(0);
    { ExclusiveFileLock first(configPath); }
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int writer = 0; writer < 4; ++writer) {
        writers.push_back(std::make_unique<ChildProcess>([&]() -> int {
            ExclusiveFileLock lock(configPath);
            while (stop.load() == 0) {
                if (!lock.lock(boost::posix_time::seconds(60))) {
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                lock.unlock();
                handovers.fetch_add(1);
            }
            return 0;
        }));
    }
    while (handovers.load() < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The program, a process of its own: while the writers' queue starves it, the writers
    // stop after a thousand handovers, and it gets its locks then.
    Signal done;
    ChildProcess waiter([&]() -> int {
        const int descriptor = open(lockFilePath.c_str(), O_RDWR);
        if (descriptor < 0) {
            return 2;
        }
        for (int round = 0; round < 20; ++round) {
            struct flock whole = {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (fcntl(descriptor, F_SETLKW, &whole) != 0) {
                return 3;
            }
            whole.l_type = F_UNLCK;
            fcntl(descriptor, F_SETLK, &whole);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done.notify();
        return 0;
    });
    const long before = handovers.load();
    while (!done.waitFor(1) && handovers.load() - before < 1000) {
    }
    const long during = handovers.load() - before;
    stop.store(1);
    for (auto& writer : writers) {
        EXPECT_EQ(writer->wait(), 0);
    }
    EXPECT_EQ(waiter.wait(), 0);
    munmap(shared, 2 * sizeof(std::atomic<long>));
    EXPECT_LT(during, 1000) << "the writers took the lock " << during
                            << " times while the program waiting for the whole file waited for "
                               "its 20 locks";
}

// Whether another process could take the lock file's flock lock (LOCK_SH or LOCK_EX) now.
int flockFromOtherProcess(const std::string& lockFilePath, int operation) {
    ChildProcess child([&]() -> int {
        const int descriptor = open(lockFilePath.c_str(), O_RDONLY);
        if (descriptor < 0) {
            return ProbeFailed;
        }
        if (flock(descriptor, operation | LOCK_NB) == 0) {
            return Taken;
        }
        return errno == EWOULDBLOCK ? Conflicts : ProbeFailed;
    });
    return child.wait();
}

// Programs that lock the lock file with flock(2), as flock(1) does, and the lock objects
// exclude each other as whole-file POSIX locks and the lock objects do.
TEST_F(FileLockTest, FlockOfOtherProgramsIsHonoured) {
    struct Case {
        int operation;   // of the other program
        bool exclusive;  // the lock object's
        bool compatible;
    };
    for (const Case& lockCase : {Case{LOCK_SH, false, true}, Case{LOCK_SH, true, false},
                                 Case{LOCK_EX, false, false}, Case{LOCK_EX, true, false}}) {
        SCOPED_TRACE(
            std::string(lockCase.operation == LOCK_SH ? "flock shared" : "flock exclusive") +
            (lockCase.exclusive ? ", exclusive lock object" : ", shared lock object"));
        {
            Signal held;
            Signal done;
            ChildProcess holder([&]() -> int {
                const int descriptor = open(lockFilePath.c_str(), O_RDONLY | O_CREAT, 0600);
                if (descriptor < 0 || flock(descriptor, lockCase.operation) != 0) {
                    return 2;
                }
                held.notify();
                return done.waitFor() ? 0 : 3;
            });
            ASSERT_TRUE(held.waitFor());
            SharedFileLock reader(configPath);
            ExclusiveFileLock writer(configPath);
            FileLock& lock = lockCase.exclusive ? static_cast<FileLock&>(writer) : reader;
            EXPECT_EQ(lock.lock(shortWait), lockCase.compatible);
            lock.unlock();
            done.notify();
            EXPECT_EQ(holder.wait(), 0);
        }
        {
            SharedFileLock reader(configPath);
            ExclusiveFileLock writer(configPath);
            FileLock& lock = lockCase.exclusive ? static_cast<FileLock&>(writer) : reader;
            ASSERT_TRUE(lock.lock(shortWait));
            EXPECT_EQ(flockFromOtherProcess(lockFilePath, lockCase.operation),
                      lockCase.compatible ? Taken : Conflicts);
            lock.unlock();
            EXPECT_EQ(flockFromOtherProcess(lockFilePath, lockCase.operation), Taken);
        }
    }
}

template <class Lock>
void expectRefusedLink(const std::string& configPath) {
    try {
        Lock refused(configPath);
        ADD_FAILURE() << "a symbolic link was opened as lock file";
    } catch (const FileLockError& error) {
        EXPECT_EQ(error.error(), ELOOP);
        EXPECT_STREQ(error.what(), std::strerror(ELOOP));
        EXPECT_EQ(error.lockFilePath(), configPath + ".lock");
    }
}

TEST_F(FileLockTest, SymbolicLinkAsLockFileIsRefused) {
    const std::string precious = "content that must survive\n";
    sandbox.write("precious.txt", precious);
    struct Case {
        const char* config;
        const char* target;
    };
    for (const Case link : {Case{"Personal.xml", "precious.txt"}, Case{"Shared.xml", "missing"}}) {
        SCOPED_TRACE(link.target);
        const std::string linkedConfig = sandbox.file(link.config);
        ASSERT_EQ(symlink(sandbox.file(link.target).c_str(), (linkedConfig + ".lock").c_str()), 0);
        expectRefusedLink<SharedFileLock>(linkedConfig);
        expectRefusedLink<ExclusiveFileLock>(linkedConfig);
    }
    EXPECT_EQ(sandbox.read("precious.txt"), precious);
    EXPECT_FALSE(sandbox.exists("missing"));
}

// Child exit codes of the test below.
enum OpenResult {
    Refused = 0,
    NotRefused = 1,
    WrongError = 2,
    StillPrivileged = 3,
    SharedLockFailed = 4,
    NoSignal = 5
};

int openExclusiveAsUnprivileged(const std::string& configPath) {
    try {
        ExclusiveFileLock lock(configPath);
        return NotRefused;
    } catch (const FileLockError& error) {
        return std::string(error.what()) == "Permission denied" && error.error() == EACCES
                   ? Refused
                   : WrongError;
    }
}

// A user who may not write the lock file gets no lock at all, so it can keep no writer out:
// its shared lock is given without a lock file, whether none can be made or one exists.
TEST_F(FileLockTest, LockFileTheUserMayNotWriteGivesReadersNoLock) {
    // A directory where the lock file cannot be created.
    const std::string readOnlyDirectory = sandbox.file("read-only");
    ASSERT_EQ(mkdir(readOnlyDirectory.c_str(), 0555), 0);
    ASSERT_EQ(chmod(readOnlyDirectory.c_str(), 0555), 0);
    // A lock file that exists but may not be opened for writing.
    sandbox.write("Shared.xml.lock", "");
    ASSERT_EQ(chmod(sandbox.file("Shared.xml.lock").c_str(), 0444), 0);

    for (const std::string& config :
         {readOnlyDirectory + "/Personal.xml", sandbox.file("Shared.xml")}) {
        SCOPED_TRACE(config);
        const bool lockFileExists = config == sandbox.file("Shared.xml");
        Signal held;
        Signal probed;
        ChildProcess child([&]() -> int {
            if (!vemra_test::dropPrivileges()) {
                return StillPrivileged;
            }
            const int exclusive = openExclusiveAsUnprivileged(config);
            if (exclusive != Refused) {
                return exclusive;
            }
            SharedFileLock reader(config);
            if (!reader.lock(halfSecond) || reader.guarded() || reader.lockFileAppeared()) {
                return SharedLockFailed;
            }
            held.notify();
            return probed.waitFor() ? Refused : NoSignal;
        });
        ASSERT_TRUE(held.waitFor()) << "the unprivileged child gave up early";
        if (lockFileExists) {
            EXPECT_EQ(probeFromOtherProcess(config + ".lock", F_WRLCK), Taken)
                << "a reader who may not write the lock file keeps a writer out";
        }
        probed.notify();
        EXPECT_EQ(child.wait(), Refused) << "1: no FileLockError, 2: another error, 3: could "
                                            "not become user 65534, 4: no unguarded shared lock";
    }
    EXPECT_FALSE(sandbox.exists("read-only/Personal.xml.lock"));
}

}  // namespace
