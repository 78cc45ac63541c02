// Which bytes of the lock file a reader and a writer lock, as another process sees them with
// F_OFD_GETLK and F_GETLK, and the flock(2) lock they take beside: byte 0 (the turnstile) is
// free while either holds its lock; the lock proper, from byte 1 to the end of any file, is
// held shared by a reader and exclusive by a writer; flock is held shared by a reader and
// exclusive by a writer. Other programs' whole-file locks therefore conflict exactly as they
// should, and a waiting writer can take the turnstile. Seen for the lock classes, and for a
// host's getValue and setValue held by ptrace while they hold their locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/system_call_stops.h"
#include "support/reader_writer_lock.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Sandbox;
using vemra_test::Signal;

enum class Holder { reader, writer };

void PrintTo(Holder holder, std::ostream* stream) {
    *stream << (holder == Holder::reader ? "reader" : "writer");
}

// What a probe of [start, start + length) for `type` found: the type of the conflicting lock
// (F_UNLCK for none) and where that lock lies.
struct Probe {
    short type = F_UNLCK;
    off_t start = -1;
    off_t length = -1;
};

Probe probe(int descriptor, int command, short type, off_t start, off_t length) {
    struct flock range = {
        .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = length, .l_pid = 0};
    EXPECT_EQ(fcntl(descriptor, command, &range), 0) << "probe refused";
    return {range.l_type, range.l_start, range.l_len};
}

// True when flock `operation` (LOCK_SH or LOCK_EX) could be taken now; it is let go at once.
bool flockFree(int descriptor, int operation) {
    if (flock(descriptor, operation | LOCK_NB) != 0) {
        return false;
    }
    flock(descriptor, LOCK_UN);
    return true;
}

class LockRanges : public testing::TestWithParam<Holder> {
  protected:
    void SetUp() override {
        sandbox_.write("Personal.xml", vemra_test::configText("<A value=\"1\"/>"));
        configFile_ = sandbox_.file("Personal.xml");
    }

    // Runs `check` in this process while another process holds the lock of GetParam().
    template <class Check>
    void whileHeld(const Check& check) {
        Signal held;
        Signal release;
        const Holder holder = GetParam();
        ChildProcess child([&]() -> int {
            std::unique_ptr<Pellux::Util::FileLock> lock;
            if (holder == Holder::reader) {
                lock = std::make_unique<Pellux::Util::SharedFileLock>(configFile_);
            } else {
                lock = std::make_unique<Pellux::Util::ExclusiveFileLock>(configFile_);
            }
            if (!lock->lock(boost::posix_time::seconds(10))) {
                return 1;
            }
            held.notify();
            release.waitFor(60000);
            lock->unlock();
            return 0;
        });
        ASSERT_TRUE(held.waitFor(20000)) << "the holder did not get its lock";
        check();
        release.notify();
        EXPECT_EQ(child.wait(), 0);
    }

    Sandbox sandbox_;
    std::string configFile_;
};

TEST_P(LockRanges, OtherProcessSeesTheLockProperAndAFreeTurnstile) {
    const bool writer = GetParam() == Holder::writer;
    const short held = writer ? F_WRLCK : F_RDLCK;
    whileHeld([&] {
        const int lockFile = open((configFile_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lockFile, 0);
        for (const int command : {F_OFD_GETLK, F_GETLK}) {
            SCOPED_TRACE(command == F_OFD_GETLK ? "F_OFD_GETLK" : "F_GETLK");
            // The turnstile is free for anyone: the holder let it go once it had the lock.
            EXPECT_EQ(probe(lockFile, command, F_WRLCK, 0, 1).type, F_UNLCK)
                << "byte 0 is still held";
            // A write lock anywhere from byte 1 on, up to far beyond the file's end, meets the
            // holder's lock, which covers everything from byte 1 to the end of any file.
            for (const off_t start : {off_t(1), off_t(2), off_t(4096), off_t(1) << 40}) {
                const Probe found = probe(lockFile, command, F_WRLCK, start, 1);
                EXPECT_EQ(found.type, held) << "at byte " << start;
                EXPECT_EQ(found.start, 1) << "at byte " << start;
                EXPECT_EQ(found.length, 0) << "at byte " << start << ": not to the end";
            }
            // The whole file: the conflict found begins at byte 1.
            const Probe whole = probe(lockFile, command, F_WRLCK, 0, 0);
            EXPECT_EQ(whole.type, held);
            EXPECT_EQ(whole.start, 1);
            EXPECT_EQ(whole.length, 0);
            // A read lock meets a writer only.
            const Probe shared = probe(lockFile, command, F_RDLCK, 1, 0);
            EXPECT_EQ(shared.type, writer ? F_WRLCK : F_UNLCK);
        }
        // flock(2) beside the byte ranges: shared for a reader, exclusive for a writer.
        EXPECT_FALSE(flockFree(lockFile, LOCK_EX)) << "no flock held";
        EXPECT_EQ(flockFree(lockFile, LOCK_SH), !writer);
        close(lockFile);
    });
}

// Once the holder let go, nothing of the lock file is held.
TEST_P(LockRanges, NothingIsHeldAfterTheUnlock) {
    whileHeld([] {});
    const int lockFile = open((configFile_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFile, 0);
    EXPECT_EQ(probe(lockFile, F_OFD_GETLK, F_WRLCK, 0, 0).type, F_UNLCK);
    EXPECT_TRUE(flockFree(lockFile, LOCK_EX));
    close(lockFile);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockRanges, testing::Values(Holder::reader, Holder::writer),
                         [](const testing::TestParamInfo<Holder>& info) {
                             return std::string(info.param == Holder::reader ? "Reader" : "Writer");
                         });

// The same ranges held by a host's own calls: getValue (held at its read of the file, under the
// shared lock) and setValue (held at its flush of the new file, under the exclusive lock).
class HostLockRanges : public testing::TestWithParam<Holder> {};

TEST_P(HostLockRanges, CallHoldsTheLockProperAndLeavesTheTurnstileFree) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", vemra_test::configText("<A value=\"1\"/>"));
    const std::string configFile = sandbox.file("Personal.xml");
    const bool writer = GetParam() == Holder::writer;
    Signal go;
    ChildProcess host([&]() -> int {
        vemra_test::Module module(sandbox.path());
        if (!go.waitFor(30000)) {
            return 100;
        }
        if (writer) {
            return module.setText("A", "2") == CFG_OK ? 0 : 1;
        }
        return module.getText("A") == "1" ? 0 : 1;
    });
    vemra_test::SystemCallStops stops(host.pid());
    if (!stops.attached()) {
        GTEST_SKIP() << "ptrace is refused here";
    }
    go.notify();
    const bool held = stops.runToEntry([&](const vemra_test::SystemCallEntry& call) {
        if (writer) {
            return call.number == SYS_fsync;
        }
        return (call.number == SYS_read || call.number == SYS_pread64) &&
               stops.pathOf(call.arguments[0]) == configFile;
    });
    ASSERT_TRUE(held) << "the call never came to the point where it holds its lock";
    const int lockFile = open((configFile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFile, 0);
    EXPECT_EQ(probe(lockFile, F_OFD_GETLK, F_WRLCK, 0, 1).type, F_UNLCK) << "byte 0 is held";
    const Probe whole = probe(lockFile, F_OFD_GETLK, F_WRLCK, 0, 0);
    EXPECT_EQ(whole.type, writer ? F_WRLCK : F_RDLCK);
    EXPECT_EQ(whole.start, 1);
    EXPECT_EQ(whole.length, 0);
    EXPECT_EQ(probe(lockFile, F_GETLK, F_RDLCK, 1, 0).type, writer ? F_WRLCK : F_UNLCK);
    EXPECT_FALSE(flockFree(lockFile, LOCK_EX));
    EXPECT_EQ(flockFree(lockFile, LOCK_SH), !writer);
    close(lockFile);
    stops.detach();
    EXPECT_EQ(host.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, HostLockRanges, testing::Values(Holder::reader, Holder::writer),
                         [](const testing::TestParamInfo<Holder>& info) {
                             return std::string(info.param == Holder::reader ? "GetValue"
                                                                             : "SetValue");
                         });

}  // namespace
