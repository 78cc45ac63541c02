// The order of a batch's flushes over two files, Personal.Zed.xml (the first in name order,
// whose record commits the batch) and Personal.xml, as a host process makes them and strace
// sees them: each record's bytes flushed before the record is renamed into place; the other
// file's record in the directory flushed before the first's record is written; the first's
// record in the directory flushed before either file changes. A power loss at the wrong moment
// otherwise leaves a commit without the other file's record (half a batch), or a file changed
// by a batch that never committed. And a batch whose writer died after its commit, completed by
// the next writer: each record's removal flushed before any file is written again, so that a
// power loss cannot bring back a record that would then be completed over that later write.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/self_program.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::Sandbox;
using vemra_test::SystemCall;

constexpr char batchBegins[] = "/vemra-test-batch-order-begins";
constexpr char requestVariable[] = "VEMRA_TEST_BATCH_ORDER";
constexpr char writeVariable[] = "VEMRA_TEST_BATCH_ORDER_WRITE";
constexpr char firstKey[] = "Zed/Round";
constexpr char secondKey[] = "Main/Round";

// Started with the directory in its environment: reads both files, marks the start of the
// batch with a call strace can see, sets both keys to 7 in one batch and exits: 0 when it
// succeeded.
int runOneBatch(const char* directory) {
    vemra_test::Module module(directory);
    module.getInteger(firstKey);
    module.getInteger(secondKey);
    (void)!access(batchBegins, F_OK);
    std::vector<ConfigChange> changes(2);
    const char* paths[] = {firstKey, secondKey};
    for (size_t i = 0; i < changes.size(); ++i) {
        changes[i] = ConfigChange{};
        changes[i].key = vemra_test::makeKey(paths[i]);
        changes[i].operation = CFG_CHANGE_SET;
        changes[i].value.type = Integer;
        changes[i].value.integer = 7;
    }
    return vemra_test::tableV2().applyChanges(module.handle(), changes.data(), changes.size()) ==
                   CFG_OK
               ? 0
               : 1;
}

// Started with the directory in its environment: marks its start with a call strace can see,
// sets the first file's key to 9 (completing the whole batch first) and exits: 0 when it succeeded.
int runOneWrite(const char* directory) {
    vemra_test::Module module(directory);
    (void)!access(batchBegins, F_OK);
    return module.setInteger(firstKey, 9) == CFG_OK ? 0 : 1;
}

const bool oneBatchOnly = vemra_test::runModeWhenSet(requestVariable, runOneBatch) ||
                          vemra_test::runModeWhenSet(writeVariable, runOneWrite);

// One traced call: its name, the path strace gave its first descriptor, and for a rename the
// new name.
struct Call {
    std::string name;
    std::string path;
    std::string renamedTo;
    std::string line;
};

std::vector<Call> parsed(const std::vector<SystemCall>& calls) {
    static const std::regex descriptor(R"(^\w+\(-?\d+<([^>]*)>)");
    static const std::regex quoted(R"rx("([^"]*)")rx");
    std::vector<Call> result;
    for (const SystemCall& call : calls) {
        Call each{call.name, {}, {}, call.line};
        std::smatch match;
        if (std::regex_search(call.line, match, descriptor)) {
            each.path = match[1];
        }
        if (call.name.rfind("rename", 0) == 0) {
            for (std::sregex_iterator name(call.line.begin(), call.line.end(), quoted), end;
                 name != end; ++name) {
                each.renamedTo = (*name)[1];
            }
        }
        result.push_back(each);
    }
    return result;
}

std::string describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) {
        if (call.name == "fsync" || call.name == "fdatasync" || call.name.rfind("rename", 0) == 0 ||
            call.name.rfind("pwrite", 0) == 0 || call.name == "write") {
            text += "  " + call.line + "\n";
        }
    }
    return text;
}

bool isFlush(const Call& call) {
    return call.name == "fsync" || call.name == "fdatasync";
}

bool isWrite(const Call& call) {
    return call.name.rfind("pwrite", 0) == 0 || call.name == "write";
}

// Both files with round 0 in a sandbox, named by its resolved path as strace names descriptors.
class BatchFlushOrder : public testing::Test {
  protected:
    void SetUp() override {
        if (!vemra_test::straceAvailable()) {
            GTEST_SKIP() << "strace is not installed";
        }
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(sandbox.path().c_str(), resolved), nullptr);
        directory = resolved;
        sandbox.write("Personal.Zed.xml",
                      vemra_test::configText("<Zed><Round value=\"0\"/></Zed>"));
        sandbox.write("Personal.xml", vemra_test::configText("<Main><Round value=\"0\"/></Main>"));
    }

    Sandbox sandbox;
    std::string directory;
};

TEST_F(BatchFlushOrder, RecordsFlushedThenTheirDirectoryBeforeTheCommitAndTheCommitBeforeAnyFile) {
    const std::vector<Call> calls = parsed(vemra_test::systemCallsAfter(
        {vemra_test::thisProgram()}, {std::string(requestVariable) + "=" + directory}, batchBegins,
        sandbox.file("batch.trace"), {"-y", "-s", "256"}));
    ASSERT_FALSE(calls.empty()) << "the traced batch did not run";
    vemra_test::Module reader(directory);
    ASSERT_EQ(reader.getInteger(firstKey), 7);
    ASSERT_EQ(reader.getInteger(secondKey), 7);
    const std::string trace = describe(calls);

    const auto renameTo = [&](const std::string& name) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name.rfind("rename", 0) == 0 && calls[i].renamedTo == name) {
                return i;
            }
        }
        return calls.size();
    };
    const size_t otherRecord = renameTo("Personal.xml.batch");
    const size_t commit = renameTo("Personal.Zed.xml.batch");
    ASSERT_LT(otherRecord, calls.size()) << trace;
    ASSERT_LT(commit, calls.size()) << trace;
    ASSERT_LT(otherRecord, commit) << trace;

    // Each record's bytes: written to its temporary file and flushed there before the rename.
    for (const size_t renamed : {otherRecord, commit}) {
        const std::string temporary = directory + "/" + calls[renamed].renamedTo + ".tmp";
        size_t lastWrite = calls.size();
        size_t lastFlush = calls.size();
        for (size_t i = 0; i < renamed; ++i) {
            if (calls[i].path == temporary && isWrite(calls[i])) {
                lastWrite = i;
            }
            if (calls[i].path == temporary && isFlush(calls[i])) {
                lastFlush = i;
            }
        }
        ASSERT_LT(lastWrite, renamed) << temporary << "\n" << trace;
        EXPECT_TRUE(lastFlush < renamed && lastFlush > lastWrite)
            << "the record " << calls[renamed].renamedTo << " is renamed unflushed\n"
            << trace;
    }

    const auto directoryFlushed = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (isFlush(calls[i]) && calls[i].path == directory) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(directoryFlushed(otherRecord + 1, commit))
        << "the commit is written before the other file's record is in the directory on disk\n"
        << trace;

    // The first change of either file after the commit: a write to it, or a rename over it.
    size_t firstChange = calls.size();
    for (size_t i = commit + 1; i < calls.size() && firstChange == calls.size(); ++i) {
        const bool written =
            isWrite(calls[i]) && (calls[i].path == directory + "/Personal.xml" ||
                                  calls[i].path == directory + "/Personal.Zed.xml");
        const bool replaced =
            calls[i].name.rfind("rename", 0) == 0 &&
            (calls[i].renamedTo == "Personal.xml" || calls[i].renamedTo == "Personal.Zed.xml");
        if (written || replaced) {
            firstChange = i;
        }
    }
    ASSERT_LT(firstChange, calls.size()) << trace;
    EXPECT_TRUE(directoryFlushed(commit + 1, firstChange))
        << "a file changes before the commit is on disk\n"
        << trace;
}

TEST_F(BatchFlushOrder, ACompletedRecordsRemovalIsFlushedBeforeAnyFileIsWrittenAgain) {
    // Killed as it renames the first file's new content into place: the other file's record
    // (the first rename) and the commit (the second) stand, no file holds the batch yet.
    const int killed = vemra_test::runProgram(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
         "inject=renameat,rename,renameat2:signal=KILL:when=3", vemra_test::thisProgram()},
        {std::string(requestVariable) + "=" + directory});
    ASSERT_EQ(killed, 128 + SIGKILL);
    ASSERT_TRUE(sandbox.exists("Personal.Zed.xml.batch"));
    ASSERT_TRUE(sandbox.exists("Personal.xml.batch"));

    const std::vector<Call> calls = parsed(vemra_test::systemCallsAfter(
        {vemra_test::thisProgram()}, {std::string(writeVariable) + "=" + directory}, batchBegins,
        sandbox.file("completion.trace"), {"-y", "-s", "256"}));
    ASSERT_FALSE(calls.empty()) << "the traced write did not run";
    EXPECT_FALSE(sandbox.exists("Personal.Zed.xml.batch"));
    EXPECT_FALSE(sandbox.exists("Personal.xml.batch"));
    vemra_test::Module reader(directory);
    EXPECT_EQ(reader.getInteger(firstKey), 9);
    EXPECT_EQ(reader.getInteger(secondKey), 7);

    std::string trace;
    for (const Call& call : calls) {
        if (isFlush(call) || call.name.rfind("rename", 0) == 0 ||
            call.name.rfind("unlink", 0) == 0) {
            trace += "  " + call.line + "\n";
        }
    }
    static const std::regex removedRecord(R"rx("([^"/]*\.batch)")rx");
    size_t removals = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::smatch match;
        if (calls[i].name.rfind("unlink", 0) != 0 ||
            !std::regex_search(calls[i].line, match, removedRecord)) {
            continue;
        }
        ++removals;
        bool flushed = false;
        for (size_t next = i + 1; next < calls.size(); ++next) {
            if (isFlush(calls[next]) && calls[next].path == directory) {
                flushed = true;
                break;
            }
            const bool written =
                isWrite(calls[next]) && (calls[next].path == directory + "/Personal.xml" ||
                                         calls[next].path == directory + "/Personal.Zed.xml");
            if (written || calls[next].name.rfind("rename", 0) == 0) {
                break;
            }
        }
        EXPECT_TRUE(flushed) << "the removal of " << match[1]
                             << " is not on disk before a file is written again\n"
                             << trace;
    }
    EXPECT_EQ(removals, 2u) << trace;
}

}  // namespace
