// A reader whose document is proven current reads without taking the lock while other readers
// hold their shared locks: only a writer at work sends it to the lock. Were readers taken for
// writers, every reader would lock whenever another reads, and a reader that may not lock
// (one that may only read the file) would find no way past them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/self_program.h"
#include "harness/settled_stamp.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::Sandbox;
using vemra_test::SystemCall;

constexpr char readBegins[] = "/vemra-test-read-beside-readers-begins";
constexpr char requestVariable[] = "VEMRA_TEST_READ_BESIDE_READERS";

// Started with the file's path in its environment: reads the key until its document is proven
// current, marks the last read with a call strace can see and exits: 0 when every read gave 1.
int readSettled(const char* path) {
    const std::string file = path;
    vemra_test::Module module(file.substr(0, file.rfind('/')));
    vemra_test::waitUntilStampSettles(file);
    bool read = true;
    for (int i = 0; i < 3; ++i) {
        read = read && module.getInteger("A") == 1;
    }
    (void)!access(readBegins, F_OK);
    read = read && module.getInteger("A") == 1;
    return read ? 0 : 1;
}

const bool settledReadOnly = vemra_test::runModeWhenSet(requestVariable, readSettled);

TEST(ReaderBesideReaders, AProvenDocumentIsReadWithoutTheLockWhileOthersHoldShared) {
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    Sandbox sandbox;
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<daxo_vemrakit><A value=\"1\"/></daxo_vemrakit>\n");
    {
        vemra_test::Module maker(sandbox.path());
        ASSERT_EQ(maker.getInteger("A"), 1);
    }
    ASSERT_TRUE(sandbox.exists("Personal.xml.lock"));
    // Another reader's shared lock, held all the while: the bytes a reader locks.
    const int lockFile = open(sandbox.file("Personal.xml.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFile, 0);
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 1;
    range.l_len = 0;
    ASSERT_EQ(fcntl(lockFile, F_OFD_SETLK, &range), 0);

    const std::vector<SystemCall> calls = vemra_test::systemCallsAfter(
        {vemra_test::thisProgram()},
        {std::string(requestVariable) + "=" + sandbox.file("Personal.xml")}, readBegins,
        sandbox.file("read.trace"), {"-e", "trace=access,fcntl,flock"});
    close(lockFile);
    ASSERT_FALSE(calls.empty()) << "the traced read did not run";
    for (const SystemCall& call : calls) {
        // Unlocks aside: the lock file cache lets go of what an earlier call left.
        const bool locks =
            (call.name == "fcntl" && call.line.find("F_OFD_SETLK") != std::string::npos &&
             call.line.find("F_UNLCK") == std::string::npos) ||
            (call.name == "flock" && call.line.find("LOCK_UN") == std::string::npos);
        EXPECT_FALSE(locks) << "the read took the lock: " << call.line;
    }
}

}  // namespace
