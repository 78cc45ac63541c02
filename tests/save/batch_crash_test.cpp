// A batch over two files, Personal.Zed.xml (the first in name order) and Personal.xml, whose
// writer is killed or fails at any system call: every reader afterwards sees both files with
// the batch or neither, and the next writer of either file leaves them so, with no record of
// the batch behind once both were written. Also killed at random moments, on the disk's file
// system and on tmpfs.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/self_program.h"
#include "harness/settled_stamp.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::SystemCall;

constexpr char batchBegins[] = "/vemra-test-batch-begins";
constexpr char requestVariable[] = "VEMRA_TEST_ONE_BATCH";
constexpr char firstFile[] = "Personal.Zed.xml";
constexpr char secondFile[] = "Personal.xml";
// A key in each file; every batch gives both the same number.
constexpr char firstKey[] = "Zed/Round";
constexpr char secondKey[] = "Main/Round";

// Both keys set to `round` in one batch, beside a deletion and a new key in each file.
ConfigStatus applyRound(ConfigModuleHandle module, int32_t round) {
    const std::string suffix = std::to_string(round);
    const std::string newFirst = "Zed/New" + suffix;
    const std::string newSecond = "Main/New" + suffix;
    const char* paths[] = {firstKey,          secondKey, newFirst.c_str(),
                           newSecond.c_str(), "Zed/Old", "Main/Old"};
    std::vector<ConfigChange> changes(6);
    for (size_t i = 0; i < changes.size(); ++i) {
        changes[i] = ConfigChange{};
        changes[i].key = vemra_test::makeKey(paths[i]);
        changes[i].operation = i < 4 ? CFG_CHANGE_SET : CFG_CHANGE_DELETE;
        changes[i].value.type = Integer;
        changes[i].value.integer = round;
    }
    return vemra_test::tableV2().applyChanges(module, changes.data(), changes.size());
}

// Started with "directory\nround" in its environment: reads both files, marks the start of
// the batch with a call strace can see, applies it and exits: 0 when it succeeded.
int runOneBatch(const char* encoded) {
    std::istringstream lines(encoded);
    std::string directory;
    std::string round;
    std::getline(lines, directory);
    std::getline(lines, round);
    Module module(directory);
    module.getInteger(firstKey);
    module.getInteger(secondKey);
    (void)!access(batchBegins, F_OK);
    return applyRound(module.handle(), std::stoi(round)) == CFG_OK ? 0 : 1;
}

const bool oneBatchOnly = vemra_test::runModeWhenSet(requestVariable, runOneBatch);

// A directory below `base`, removed with everything in it at the end.
class Directory {
  public:
    explicit Directory(const std::string& base) {
        std::string pattern = base + "/vemra-batch-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Directory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Both files with round 0, and nothing else.
    void reset() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove(entry.path(), ignored);
        }
        std::string filler;
        for (int i = 0; i < 50; ++i) {
            filler += "<K" + std::to_string(i) + " value=\"filler-" + std::to_string(i) + "\"/>";
        }
        vemra_test::writeFile(file(firstFile),
                              vemra_test::configText("<Zed><Round value=\"0\"/><Old value=\"1\"/>" +
                                                     filler + "</Zed>"));
        vemra_test::writeFile(file(secondFile), vemra_test::configText(
                                                    "<Main><Round value=\"0\"/><Old value=\"1\"/>" +
                                                    filler + "</Main>"));
    }

    // Files beside the two configuration files and their lock files.
    std::set<std::string> leftovers() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            const std::string name = entry.path().filename().string();
            if (name != firstFile && name != secondFile && !name.ends_with(".lock")) {
                names.insert(name);
            }
        }
        return names;
    }

  private:
    std::string path_;
};

// What a new module reads of the batch: the round of each file, and whether the rest of the
// file agrees with it (the new key of that round there, the deleted key gone after round 0).
struct Reading {
    int first;
    int second;
    bool whole;
};

Reading readBatch(const std::string& directory) {
    Module module(directory);
    Reading reading{module.getInteger(firstKey), module.getInteger(secondKey), true};
    auto agrees = [&](const char* group, int round) {
        const std::string prefix = std::string(group) + "/";
        const bool old = module.query(prefix + "Old") == (KEY_WRITABLE | KEY_EXISTS);
        const bool added =
            round == 0 || module.getInteger(prefix + "New" + std::to_string(round)) == round;
        return added && old == (round == 0);
    };
    reading.whole = agrees("Zed", reading.first) && agrees("Main", reading.second);
    return reading;
}

std::string describe(const Reading& reading) {
    return "first file round " + std::to_string(reading.first) + ", second file round " +
           std::to_string(reading.second) + (reading.whole ? "" : ", files torn");
}

// The next writers, of one file and then of the other (the order chosen by `firstWriterFirst`),
// keep what readers saw of the batch and leave no record of it behind.
void expectNextWritersKeepIt(const Directory& directory, const Reading& seen,
                             bool firstWriterFirst) {
    const char* order[2] = {firstWriterFirst ? "Zed/Other" : "Main/Other",
                            firstWriterFirst ? "Main/Other" : "Zed/Other"};
    for (const char* key : order) {
        {
            Module writer(directory.path());
            ASSERT_EQ(writer.setInteger(key, 7), CFG_OK) << key;
        }
        const Reading after = readBatch(directory.path());
        EXPECT_EQ(after.first, seen.first) << "after a write of " << key;
        EXPECT_EQ(after.second, seen.second) << "after a write of " << key;
        EXPECT_TRUE(after.whole) << "after a write of " << key;
    }
    EXPECT_EQ(directory.leftovers(), std::set<std::string>{});
}

std::string request(const Directory& directory, int round) {
    return std::string(requestVariable) + "=" + directory.path() + "\n" + std::to_string(round);
}

// The calls through which the batch reaches files.
const std::set<std::string> fileCalls = {
    "openat",    "open",      "newfstatat", "fstat",     "read",      "pread64",
    "write",     "pwrite64",  "fsync",      "fdatasync", "ftruncate", "rename",
    "renameat",  "renameat2", "unlinkat",   "fchmod",    "fchown",    "flistxattr",
    "fgetxattr", "fsetxattr", "fcntl",      "close",     "getrandom", "utimensat"};

class BatchCrash : public testing::Test {
  protected:
    void SetUp() override {
        if (!vemra_test::straceAvailable()) {
            GTEST_SKIP() << "strace is not installed";
        }
        ASSERT_FALSE(directory_.path().empty());
        directory_.reset();
    }

    std::vector<SystemCall> traceBatch() {
        // The traced run starts as every later run does, with the lock files there.
        directory_.reset();
        readBatch(directory_.path());
        // Descriptors named (-y), so that only the calls on the batch's files count: a
        // sanitizer's own reads and writes are no part of it.
        const std::vector<SystemCall> calls =
            vemra_test::systemCallsAfter({vemra_test::thisProgram()}, {request(directory_, 1)},
                                         batchBegins, trace_.file("batch.trace"), {"-y"});
        const Reading traced = readBatch(directory_.path());
        EXPECT_TRUE(traced.first == 1 && traced.second == 1 && traced.whole)
            << "the traced batch did not apply: " << describe(traced);
        EXPECT_EQ(directory_.leftovers(), std::set<std::string>{});
        std::vector<SystemCall> fileOnly;
        for (const SystemCall& call : calls) {
            if (fileCalls.count(call.name) != 0 &&
                (call.name == "getrandom" ||
                 call.line.find(directory_.path()) != std::string::npos)) {
                fileOnly.push_back(call);
            }
        }
        return fileOnly;
    }

    vemra_test::Sandbox trace_;
    Directory directory_{"/tmp"};
};

TEST_F(BatchCrash, KilledAtAnySystemCallLeavesAllOrNothing) {
    const std::vector<SystemCall> calls = traceBatch();
    ASSERT_FALSE(HasFailure());
    int readAsBefore = 0;
    int readAsAfter = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        SCOPED_TRACE("killed before " + call.line);
        directory_.reset();
        readBatch(directory_.path());
        // A module that read both files before the batch and reads them again after: read
        // until it trusts its documents while the directory is quiet.
        vemra_test::waitUntilStampSettles(directory_.file(firstFile));
        vemra_test::waitUntilStampSettles(directory_.file(secondFile));
        Module longLived(directory_.path());
        for (int read = 0; read < 3; ++read) {
            ASSERT_EQ(longLived.getInteger(firstKey), 0);
            ASSERT_EQ(longLived.getInteger(secondKey), 0);
        }
        const int status =
            vemra_test::runKilledAt({vemra_test::thisProgram()}, {request(directory_, 1)}, call);
        if (status == 0) {
            continue;  // the call came after the batch, on the way out
        }
        ASSERT_EQ(status, 137);
        const Reading reading = readBatch(directory_.path());
        ASSERT_TRUE(reading.whole && reading.first == reading.second) << describe(reading);
        EXPECT_EQ(longLived.getInteger(firstKey), reading.first) << "a module read before";
        EXPECT_EQ(longLived.getInteger(secondKey), reading.second) << "a module read before";
        (reading.first == 0 ? readAsBefore : readAsAfter)++;
        expectNextWritersKeepIt(directory_, reading, i % 2 == 0);
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(readAsBefore, 0);
    EXPECT_GT(readAsAfter, 0);
    std::printf("%zu system calls of the batch, each killed once: %d read as before, %d as after\n",
                calls.size(), readAsBefore, readAsAfter);
}

// Each call fails once (EIO). A batch reported as done reads as done; one reported as failed
// reads as before or, where the failure came once the batch had taken effect, as after:
// never as half of it.
TEST_F(BatchCrash, FailingAnySystemCallLeavesAllOrNothing) {
    const std::vector<SystemCall> calls = traceBatch();
    ASSERT_FALSE(HasFailure());
    int failed = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        SCOPED_TRACE("failing " + call.line);
        directory_.reset();
        readBatch(directory_.path());
        const int status = vemra_test::runFailingAt({vemra_test::thisProgram()},
                                                    {request(directory_, 1)}, call, "EIO");
        ASSERT_TRUE(status == 0 || status == 1) << "the writer ended with " << status;
        const Reading reading = readBatch(directory_.path());
        ASSERT_TRUE(reading.whole && reading.first == reading.second) << describe(reading);
        if (status == 0) {
            EXPECT_EQ(reading.first, 1) << "a batch reported as done did not apply";
        } else {
            ++failed;
        }
        expectNextWritersKeepIt(directory_, reading, i % 2 == 0);
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(failed, 0);
}

// A writer that applies batch after batch, killed at a random moment, again and again: the
// figure the guarantee is measured by, on the disk's file system and on tmpfs.
void killAtRandom(const std::string& base, int kills) {
    Directory directory(base);
    ASSERT_FALSE(directory.path().empty()) << "no directory below " << base;
    directory.reset();
    std::mt19937 random(20261225);
    int halfApplied = 0;
    int roundsSeen = 0;
    for (int kill = 0; kill < kills; ++kill) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        ChildProcess writer([&]() -> int {
            close(pipeEnds[0]);
            Module module(directory.path());
            const int32_t start = module.getInteger(firstKey, 0) + 1;
            (void)!::write(pipeEnds[1], "r", 1);
            for (int32_t round = start;; ++round) {
                applyRound(module.handle(), round);
            }
        });
        close(pipeEnds[1]);
        char ready;
        (void)!::read(pipeEnds[0], &ready, 1);
        close(pipeEnds[0]);
        usleep(static_cast<useconds_t>(random() % 20000));
        writer.kill(SIGKILL);
        writer.wait();
        const Reading reading = readBatch(directory.path());
        if (!(reading.whole && reading.first == reading.second)) {
            ++halfApplied;
            ADD_FAILURE() << "after kill " << kill << ": " << describe(reading);
        }
        roundsSeen = reading.first;
    }
    std::printf("%s: %d of %d random kills left half a batch (last round read: %d)\n", base.c_str(),
                halfApplied, kills, roundsSeen);
    EXPECT_EQ(halfApplied, 0);
}

TEST(BatchKilledAtRandom, OnTheDisk) {
    killAtRandom("/tmp", 200);
}

TEST(BatchKilledAtRandom, OnTmpfs) {
    if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    }
    killAtRandom("/dev/shm", 200);
}

}  // namespace
