// A section's file made by createSectionFile, as a host process makes it and strace sees it: its
// content written and flushed before the descriptor is closed and the call succeeds, and its
// directory flushed after. Unflushed, a power loss after the call leaves an empty file under the
// name, which no operation can read and which a later createSectionFile refuses to replace; or
// no file at all, where the call said it made one.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/self_program.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::Sandbox;
using vemra_test::SystemCall;

constexpr char creationBegins[] = "/vemra-test-section-creation-begins";
constexpr char requestVariable[] = "VEMRA_TEST_CREATE_SECTION";

// Started with the directory in its environment: marks the start with a call strace can see,
// creates section 0's file and exits: 0 when the call succeeded.
int createOneFile(const char* directory) {
    vemra_test::Module module(directory);
    (void)!access(creationBegins, F_OK);
    return vemra_test::tableV2().createSectionFile(module.handle(), 0) == CFG_OK ? 0 : 1;
}

const bool creationOnly = vemra_test::runModeWhenSet(requestVariable, createOneFile);

TEST(SectionFileFlush, ContentFlushedBeforeTheFileIsClosedAndItsNameAfter) {
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    Sandbox sandbox;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(sandbox.path().c_str(), resolved), nullptr);
    const std::string path = std::string(resolved) + "/Personal.xml";

    const std::vector<SystemCall> calls = vemra_test::systemCallsAfter(
        {vemra_test::thisProgram()}, {std::string(requestVariable) + "=" + resolved},
        creationBegins, sandbox.file("creation.trace"), {"-y"});
    ASSERT_FALSE(calls.empty()) << "the traced creation did not run";
    ASSERT_TRUE(sandbox.exists("Personal.xml"));

    // The calls on the new file's descriptor, from its first write to its close, and whether
    // the directory is flushed after the file's last flush.
    static const std::regex descriptor(R"(^\w+\(-?\d+<([^>]*)>)");
    std::vector<std::string> names;
    std::string trace;
    bool directoryFlushedAfter = false;
    for (const SystemCall& call : calls) {
        std::smatch match;
        if (!std::regex_search(call.line, match, descriptor)) {
            continue;
        }
        if (match[1] == resolved && (call.name == "fsync" || call.name == "fdatasync")) {
            trace += "  " + call.line + "\n";
            directoryFlushedAfter = !names.empty() && names.back() != "write";
            continue;
        }
        if (match[1] != path) {
            continue;
        }
        trace += "  " + call.line + "\n";
        if (call.name.rfind("pwrite", 0) == 0 || call.name == "write") {
            names.push_back("write");
        } else if (call.name == "fsync" || call.name == "fdatasync") {
            names.push_back("flush");
        } else if (call.name == "close") {
            names.push_back("close");
        }
    }
    ASSERT_FALSE(names.empty()) << "no call on " << path;
    EXPECT_EQ(names.front(), "write") << trace;
    EXPECT_EQ(names.back(), "close") << trace;
    size_t lastWrite = 0;
    size_t lastFlush = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "write") {
            lastWrite = i;
        } else if (names[i] == "flush") {
            lastFlush = i;
        }
    }
    EXPECT_TRUE(lastFlush < names.size() && lastFlush > lastWrite)
        << "the new file is closed unflushed\n"
        << trace;
    EXPECT_TRUE(directoryFlushedAfter) << "the directory is not flushed after the new file\n"
                                       << trace;
}

}  // namespace
