// A save in place interrupted after its commit (the record whole, the overwrite not yet made),
// finished by the next writer as it would have finished, in the order strace sees: the
// record's bytes written over the old ones and flushed before the file is cut to the new
// length. Cut first, a power loss leaves the record gone and the overwrite lost: a file that
// reads as neither its old nor its new content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/save_trace.h"

namespace {

using vemra_test::FileCall;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;

std::string fileWith(const std::string& name) {
    return vemra_test::configText("<General><Name value=\"" + name +
                                  "\"/><Tail value=\"unchanged\"/></General>");
}

TEST(SettledSaveOrder, TheCommittedOverwriteIsFlushedBeforeTheCut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    sandbox.write("Personal.xml", fileWith(std::string(300, 'o')));
    // Another user's file: root saves it in place.
    ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
    // Killed as it begins the overwrite: the record with its proof is written and flushed.
    const int killed =
        vemra_test::runProgram({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
                                "inject=pwrite64:signal=KILL:when=2", VEMRA_FAULT_HOST,
                                sandbox.path(), "set", "0", "General/Name", "short"},
                               vemra_test::tracedHostEnvironment());
    ASSERT_EQ(killed, 128 + SIGKILL);
    ASSERT_NE(sandbox.read("Personal.xml").find("#save-"), std::string::npos)
        << "no record left: " << sandbox.read("Personal.xml");

    const std::vector<FileCall> calls = vemra_test::callsOn(
        vemra_test::traceFileCalls(
            {VEMRA_FAULT_HOST, sandbox.path(), "set", "0", "General/Tail", "later"},
            sandbox.file("settle.trace")),
        path);
    ASSERT_FALSE(calls.empty()) << "the traced save did not run";
    const std::string saved = sandbox.read("Personal.xml");
    EXPECT_NE(saved.find("value=\"short\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("value=\"later\""), std::string::npos) << saved;

    std::string trace;
    for (const FileCall& call : calls) {
        trace += "  " + call.line + "\n";
    }
    // The settling comes first: the record's bytes, then the cut.
    size_t cut = calls.size();
    for (size_t i = 0; i < calls.size() && cut == calls.size(); ++i) {
        if (calls[i].name == "ftruncate") {
            cut = i;
        }
    }
    ASSERT_LT(cut, calls.size()) << trace;
    size_t lastWrite = calls.size();
    size_t lastFlush = calls.size();
    for (size_t i = 0; i < cut; ++i) {
        if (calls[i].name.rfind("pwrite", 0) == 0) {
            lastWrite = i;
        } else if (calls[i].name == "fsync" || calls[i].name == "fdatasync") {
            lastFlush = i;
        }
    }
    ASSERT_LT(lastWrite, cut) << "the record's bytes were not written back\n" << trace;
    EXPECT_TRUE(lastFlush < cut && lastFlush > lastWrite)
        << "the file is cut before the finished overwrite is on disk\n"
        << trace;
}

}  // namespace
