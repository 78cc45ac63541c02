// A read without a lock (queryKey where the file has no lock file yet, which such a read never
// makes) that a writer overtakes: the writer makes the lock file, takes its lock and writes
// the file in place while the reader is reading it. The reader must notice the lock file that
// appeared, and read again under its lock: what it read first may be the writer's half-done
// bytes. The reader is held by ptrace at its first read of the file, and again where it opens
// the lock file, so that the writer's steps fall exactly there.
#include <fcntl.h>
#include <gtest/gtest.h>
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
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::Signal;
using vemra_test::SystemCallEntry;
using vemra_test::SystemCallStops;

// Overwrites the file in place (same inode), as a writer that cannot replace it does.
void overwrite(const std::string& path, const std::string& content) {
    const int file = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
}

struct Case {
    const char* title;
    // What the reader's first read finds: the writer's bytes half written.
    std::string halfWritten;
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

class LockFileAppearing : public testing::TestWithParam<Case> {};

TEST_P(LockFileAppearing, ReadIsDoneAgainUnderTheLock) {
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    sandbox.write("Personal.xml",
                  vemra_test::configText("<General><Name value=\"old\"/></General>"));
    const std::string final =
        vemra_test::configText("<General><Name value=\"new\"/><Added value=\"1\"/></General>");
    ASSERT_FALSE(sandbox.exists("Personal.xml.lock"));

    Signal go;
    ChildProcess reader([&]() -> int {
        Module module(sandbox.path());
        if (!go.waitFor(30000)) {
            return 100;
        }
        const int flags = module.query("General/Added");
        return flags < 0 ? 101 : flags & KEY_EXISTS ? 0 : 1;
    });
    SystemCallStops stops(reader.pid());
    if (!stops.attached()) {
        GTEST_SKIP() << "ptrace is refused here";
    }
    go.notify();

    // The reader's first read of the file's bytes, without a lock: no lock file exists.
    const bool atRead = stops.runToEntry([&](const SystemCallEntry& call) {
        return (call.number == SYS_read || call.number == SYS_pread64) &&
               stops.pathOf(call.arguments[0]) == path;
    });
    ASSERT_TRUE(atRead) << "the reader never read the file";
    ASSERT_FALSE(sandbox.exists("Personal.xml.lock")) << "the read took a lock";

    // Now a writer comes: it makes the lock file, takes the lock and begins to write.
    Signal held;
    Signal release;
    ChildProcess writer([&]() -> int {
        Pellux::Util::ExclusiveFileLock lock(path);
        if (!lock.lock(boost::posix_time::seconds(10))) {
            return 1;
        }
        held.notify();
        release.waitFor(30000);
        lock.unlock();
        return 0;
    });
    ASSERT_TRUE(held.waitFor(20000));
    overwrite(path, GetParam().halfWritten);

    // The reader reads what is there, and finds the lock file once it is done: it opens it
    // to read again under the lock. The writer finishes and lets go meanwhile.
    const std::string lockFile = path + ".lock";
    const bool atLockFile = stops.runToEntry([&](const SystemCallEntry& call) {
        return call.number == SYS_openat && stops.textAt(call.arguments[1]) == lockFile;
    });
    overwrite(path, final);
    release.notify();
    EXPECT_EQ(writer.wait(), 0);
    stops.detach();
    EXPECT_TRUE(atLockFile) << "the reader did not come back for the lock";
    EXPECT_EQ(reader.wait(), 0) << "the reader did not see the key the writer added (1: not "
                                   "there, 101: the call failed)";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LockFileAppearing,
    testing::Values(
        // Cut short: the bytes do not parse.
        Case{"Torn", "<?xml version=\"1.0\"?><daxo_vemrakit><General><Na"},
        // A whole document, but not the one the writer is writing.
        Case{"Intermediate", vemra_test::configText("<General><Name value=\"mid\"/></General>")}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
