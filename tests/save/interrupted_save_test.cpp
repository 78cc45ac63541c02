// A writer killed just before each system call of its save, one call after the other: in
// place (another user's file; a file with further hard links in a directory no one else may
// write; a file whose previous save in place was interrupted) and by rename (the writer's own
// file). After every kill the next module reads either everything the file held before or
// everything the save meant to write, and its own save leaves a plain, whole file.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "support/save_record.h"
#include "harness/self_program.h"
#include "harness/settled_stamp.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::SystemCall;

constexpr uid_t otherUser = 65534;
constexpr int keyCount = 200;
constexpr char saveBegins[] = "/vemra-test-save-begins";
constexpr char requestVariable[] = "VEMRA_TEST_ONE_SAVE";

// A save as the traced program makes it: the directory, "set" or "delete", the key, the value.
struct SaveRequest {
    std::string directory;
    std::string operation;
    std::string key;
    std::string value;

    std::string encoded() const {
        return std::string(requestVariable) + "=" + directory + "\n" + operation + "\n" + key +
               "\n" + value;
    }
};

// Started with the request in its environment, this program only loads the library, reads the
// file, marks the start of the save with a call strace can see, saves and exits: 0 when the
// save succeeded.
int runOneSave(const char* encoded) {
    std::istringstream lines(encoded);
    SaveRequest request;
    std::getline(lines, request.directory);
    std::getline(lines, request.operation);
    std::getline(lines, request.key);
    std::getline(lines, request.value);
    Module module(request.directory);
    module.getText(request.key);
    (void)!access(saveBegins, F_OK);
    const ConfigStatus status = request.operation == "delete"
                                    ? module.deleteKey(request.key)
                                    : module.setText(request.key, request.value);
    return status == CFG_OK ? 0 : 1;
}

const bool oneSaveOnly = vemra_test::runModeWhenSet(requestVariable, runOneSave);

std::string keyPath(int key) {
    return "Data/K" + std::to_string(key);
}

using Values = std::map<std::string, std::string>;

Values initialValues() {
    Values values;
    for (int key = 0; key < keyCount; ++key) {
        values[keyPath(key)] = "value-" + std::to_string(key) + "-abcdefgh";
    }
    return values;
}

std::string fileWith(const Values& values) {
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Data>\n";
    for (int key = 0; key < keyCount; ++key) {
        const auto found = values.find(keyPath(key));
        if (found != values.end()) {
            text += "    <K" + std::to_string(key) + " value=\"" + found->second + "\"/>\n";
        }
    }
    return text + "  </Data>\n</daxo_vemrakit>\n";
}

struct Change {
    const char* name;
    const char* operation;
    int key;
    std::string value;
};

Values applied(Values values, const Change& change) {
    if (std::strcmp(change.operation, "delete") == 0) {
        values.erase(keyPath(change.key));
    } else {
        values[keyPath(change.key)] = change.value;
    }
    return values;
}

const Change changes[] = {
    {"Shrinking", "delete", 3, ""},
    {"Growing", "set", 150, std::string(3000, 'g')},
    {"SameLength", "set", 100, "VALUE-100-ABCDEFGH"},
};

enum class Placement {
    // Saved in place: a new file would change the owner.
    OtherUsersFile,
    // Saved in place: a rename would split the file from its other name.
    HardLinkInPrivateDirectory,
    // Saved in place over a file whose previous save in place died after it committed.
    AfterInterruptedSave,
    // Replaced by a new file.
    OwnFile,
};

struct Case {
    Placement placement;
    Change change;
};

std::string nameOf(const Case& test) {
    const char* placement[] = {"OtherUsersFile", "HardLinkInPrivateDirectory",
                               "AfterInterruptedSave", "OwnFile"};
    return std::string(placement[static_cast<int>(test.placement)]) + test.change.name;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return nameOf(info.param);
}

void PrintTo(const Case& test, std::ostream* stream) {
    *stream << nameOf(test);
}

// The calls through which a save reaches files and locks: identity calls never fail, and a
// sanitizer's own calls are no part of the save.
const std::set<std::string> fileCalls = {
    "openat",     "newfstatat", "fstat",     "pread64",    "pwrite64",  "fallocate",
    "fsync",      "fdatasync",  "ftruncate", "rename",     "renameat",  "renameat2",
    "unlinkat",   "fchmod",     "fchown",    "flistxattr", "fgetxattr", "fsetxattr",
    "readlinkat", "fcntl",      "prlimit64", "syncfs",     "close"};

// What a module reads of every key: a missing key reads as "<none>".
Values readThroughModule(const std::string& directory) {
    Module module(directory);
    Values values;
    for (int key = 0; key < keyCount; ++key) {
        const std::string text = module.getText(keyPath(key));
        if (text != "<none>") {
            values[keyPath(key)] = text;
        }
    }
    return values;
}

class InterruptedSave : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "another user's file needs root";
        }
        if (!vemra_test::straceAvailable()) {
            GTEST_SKIP() << "strace is not installed";
        }
        directory_ = sandbox_.path();
        if (GetParam().placement == Placement::HardLinkInPrivateDirectory) {
            directory_ = sandbox_.file("private");
            ASSERT_EQ(mkdir(directory_.c_str(), 0755), 0);
        }
        path_ = directory_ + "/Personal.xml";
        before_ = initialValues();
        writeInitialFile();
        if (GetParam().placement == Placement::AfterInterruptedSave) {
            ASSERT_NO_FATAL_FAILURE(interruptOneSave());
        }
        initial_ = vemra_test::readFile(path_);
        initialStatus_ = vemra_test::fileState(path_);
        vemra_test::waitUntilStampSettles(path_);
    }

    void writeInitialFile() {
        vemra_test::writeFile(path_, fileWith(before_));
        switch (GetParam().placement) {
            case Placement::OtherUsersFile:
            case Placement::AfterInterruptedSave:
                ASSERT_EQ(chown(path_.c_str(), otherUser, otherUser), 0);
                ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
                break;
            case Placement::HardLinkInPrivateDirectory:
                ASSERT_EQ(link(path_.c_str(), (directory_ + "/Personal.copy").c_str()), 0);
                break;
            case Placement::OwnFile:
                break;
        }
    }

    std::vector<std::string> program() const { return {vemra_test::thisProgram()}; }
    void expectNextWriterLeavesAPlainFile(const Values& read);
    std::vector<SystemCall> traceSave(const SaveRequest& request, const Values& after);

    // Leaves the file as a save in place leaves it when it dies right after it committed:
    // the record is whole, the old content not yet overwritten. Its change is then the
    // content the file stands for.
    void interruptOneSave() {
        const Change first{"", "set", 7, std::string(500, 'i')};
        const SaveRequest request{directory_, first.operation, keyPath(first.key), first.value};
        std::vector<SystemCall> calls = vemra_test::systemCallsAfter(
            program(), {request.encoded()}, saveBegins, sandbox_.file("first.trace"));
        std::vector<SystemCall> writes;
        for (const SystemCall& call : calls) {
            if (call.name == "pwrite64") {
                writes.push_back(call);
            }
        }
        ASSERT_GE(writes.size(), 2u) << "no save in place was traced";
        writeInitialFile();
        ASSERT_EQ(vemra_test::runKilledAt(program(), {request.encoded()}, writes[1]), 137);
        ASSERT_FALSE(vemra_test::parsesAsXml(vemra_test::readFile(path_)) &&
                     vemra_test::readFile(path_) == fileWith(before_))
            << "the interrupted save left the file untouched";
        before_ = applied(before_, first);
        ASSERT_EQ(readThroughModule(directory_), before_);
    }

    void restoreInitialFile() {
        vemra_test::writeFile(path_, initial_);
        // Every run reads a file whose stamp is proven, so that its calls are numbered alike.
        vemra_test::waitUntilStampSettles(path_);
        if (GetParam().placement == Placement::OwnFile) {
            return;
        }
        // Written in place, as the file was first written, so that its inode, owner and other
        // name stay.
        ASSERT_EQ(vemra_test::fileState(path_).inode, initialStatus_.inode);
    }

    Sandbox sandbox_;
    std::string directory_;
    std::string path_;
    Values before_;
    std::string initial_;
    vemra_test::FileState initialStatus_;
};

// The next writer after a kill or a failure leaves a plain file that holds what was read and
// its own change, and nothing beside it that the next module would index.
void InterruptedSave::expectNextWriterLeavesAPlainFile(const Values& read) {
    {
        Module module(directory_);
        ASSERT_EQ(module.setText(keyPath(0), "next"), CFG_OK);
    }
    Values expected = read;
    expected[keyPath(0)] = "next";
    EXPECT_EQ(readThroughModule(directory_), expected);
    EXPECT_EQ(vemra_test::readFile(path_), fileWith(expected))
        << "the next save left more than the document";
    const vemra_test::FileState now = vemra_test::fileState(path_);
    EXPECT_EQ(now.owner, initialStatus_.owner);
    EXPECT_EQ(now.mode, initialStatus_.mode);
    if (GetParam().placement != Placement::OwnFile) {
        EXPECT_EQ(now.inode, initialStatus_.inode);
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Personal.xml" || !name.ends_with(".xml"))
            << "left behind for the next module to index: " << name;
    }
}

// The system calls of one successful save, traced.
std::vector<SystemCall> InterruptedSave::traceSave(const SaveRequest& request,
                                                   const Values& after) {
    // Calls are told apart by their number in the whole run: the traced run starts as every
    // later run does, with the lock file there, so that its first read opens no more files.
    readThroughModule(directory_);
    const std::vector<SystemCall> calls = vemra_test::systemCallsAfter(
        program(), {request.encoded()}, saveBegins, sandbox_.file("save.trace"));
    EXPECT_GT(calls.size(), 5u) << "the traced save did not succeed";
    EXPECT_EQ(readThroughModule(directory_), after) << "the traced save did not save";
    // A second run from the same start must number its calls on files alike, or an injection
    // would land on another call than the one meant.
    restoreInitialFile();
    const std::vector<SystemCall> again = vemra_test::systemCallsAfter(
        program(), {request.encoded()}, saveBegins, sandbox_.file("again.trace"));
    auto numbering = [](const std::vector<SystemCall>& traced) {
        std::vector<std::string> names;
        for (const SystemCall& call : traced) {
            if (fileCalls.count(call.name) != 0) {
                names.push_back(call.name + " " + std::to_string(call.ordinal));
            }
        }
        return names;
    };
    EXPECT_EQ(numbering(again), numbering(calls)) << "runs of one save number their calls apart";
    return calls;
}

TEST_P(InterruptedSave, KilledBeforeAnySystemCallReadsAsBeforeOrAfter) {
    const Change& change = GetParam().change;
    const Values after = applied(before_, change);
    const SaveRequest request{directory_, change.operation, keyPath(change.key), change.value};
    const std::vector<SystemCall> calls = traceSave(request, after);
    ASSERT_FALSE(HasFailure());

    int readAsBefore = 0;
    int readAsAfter = 0;
    for (const SystemCall& call : calls) {
        SCOPED_TRACE("killed before " + call.line);
        ASSERT_NO_FATAL_FAILURE(restoreInitialFile());
        const int status = vemra_test::runKilledAt(program(), {request.encoded()}, call);
        if (status == 0) {
            continue;  // the call came after the save, on the way out
        }
        ASSERT_EQ(status, 137);

        const Values read = readThroughModule(directory_);
        ASSERT_TRUE(read == before_ || read == after) << "the file reads as neither";
        (read == before_ ? readAsBefore : readAsAfter)++;
        expectNextWriterLeavesAPlainFile(read);
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(readAsBefore, 0);
    EXPECT_GT(readAsAfter, 0);
    std::printf("%zu system calls of the save, each killed once: %d read as before, %d as after\n",
                calls.size(), readAsBefore, readAsAfter);
}

// Each system call of the save fails once (EIO). A save reported as failed leaves the file
// reading as before, except where the failure came once the new content had taken effect for
// good (after the rename over the file, or the cut that ends a save in place); a save reported
// as done reads as after.
TEST_P(InterruptedSave, FailingAnySystemCallIsReportedHonestly) {
    const Change& change = GetParam().change;
    const Values after = applied(before_, change);
    const SaveRequest request{directory_, change.operation, keyPath(change.key), change.value};
    const std::vector<SystemCall> calls = traceSave(request, after);
    ASSERT_FALSE(HasFailure());
    size_t tookEffect = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool renamedOver = calls[i].name.starts_with("rename") &&
                                 calls[i].line.find("\"Personal.xml\"") != std::string::npos;
        if (tookEffect == calls.size() && (renamedOver || calls[i].name == "ftruncate")) {
            tookEffect = i;
        }
    }

    int failed = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        if (fileCalls.count(call.name) == 0) {
            continue;
        }
        SCOPED_TRACE("failing " + call.line);
        ASSERT_NO_FATAL_FAILURE(restoreInitialFile());
        const int status = vemra_test::runFailingAt(program(), {request.encoded()}, call, "EIO");
        ASSERT_TRUE(status == 0 || status == 1) << "the writer ended with " << status;
        const Values read = readThroughModule(directory_);
        if (status == 0) {
            EXPECT_EQ(read, after) << "a save reported as done did not save";
        } else if (i <= tookEffect) {
            ++failed;
            EXPECT_EQ(read, before_) << "a save reported as failed changed the file";
        } else {
            ++failed;
            EXPECT_TRUE(read == before_ || read == after) << "the file reads as neither";
        }
        expectNextWriterLeavesAPlainFile(read);
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(failed, 0);
}

// A save in place killed once its record is flushed, before or after its overwrite, then an
// edit of the value the save was changing: in place, or by a new file renamed over it as
// `sed -i` does. The next module reads the edit, not the record's value, and its save keeps
// it.
TEST(InterruptedSaveThenEdit, EditOfTheValueOutweighsTheKilledSavesRecord) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    if (!vemra_test::straceAvailable() || std::system("sed --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace or sed is not installed";
    }
    enum class Edit { inPlace, byRename };
    enum class Killed { beforeTheOverwrite, beforeTheCut };
    struct EditCase {
        const char* name;
        Edit edit;
        Killed killed;
    };
    const EditCase cases[] = {
        {"in place, the old value still there", Edit::inPlace, Killed::beforeTheOverwrite},
        {"by rename, the old value still there", Edit::byRename, Killed::beforeTheOverwrite},
        {"in place, the new value written", Edit::inPlace, Killed::beforeTheCut},
        {"by rename, the new value written", Edit::byRename, Killed::beforeTheCut},
    };
    const Change save{"", "set", 7, std::string(500, 'i')};
    for (const EditCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        const std::string directory = sandbox.path();
        const std::string path = directory + "/Personal.xml";
        const Values before = initialValues();
        auto writeInitialFile = [&] {
            vemra_test::writeFile(path, fileWith(before));
            // Another user's file: root saves it in place.
            ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        };
        ASSERT_NO_FATAL_FAILURE(writeInitialFile());
        readThroughModule(directory);  // the lock file, as in every later run
        const SaveRequest request{directory, save.operation, keyPath(save.key), save.value};
        const std::vector<SystemCall> calls =
            vemra_test::systemCallsAfter({vemra_test::thisProgram()}, {request.encoded()},
                                         saveBegins, sandbox.file("save.trace"));
        std::vector<SystemCall> writes;
        std::vector<SystemCall> cuts;
        for (const SystemCall& call : calls) {
            if (call.name == "pwrite64") {
                writes.push_back(call);
            } else if (call.name == "ftruncate") {
                cuts.push_back(call);
            }
        }
        ASSERT_EQ(writes.size(), 2u) << "not one save in place: the record, then the overwrite";
        ASSERT_EQ(cuts.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(writeInitialFile());
        const SystemCall& killedAt =
            test.killed == Killed::beforeTheOverwrite ? writes[1] : cuts[0];
        ASSERT_EQ(
            vemra_test::runKilledAt({vemra_test::thisProgram()}, {request.encoded()}, killedAt),
            137);
        // The killed save stands for its new content until someone edits the file.
        const Values saved = applied(before, save);
        ASSERT_EQ(readThroughModule(directory), saved);

        const std::string edited = "hand-edited";
        const std::string pattern = "K7 value=\"[^\"]*\"";
        const std::string replacement = "K7 value=\"" + edited + "\"";
        if (test.edit == Edit::inPlace) {
            const ino_t inode = vemra_test::fileState(path).inode;
            vemra_test::writeFile(path, std::regex_replace(vemra_test::readFile(path),
                                                           std::regex(pattern), replacement));
            ASSERT_EQ(vemra_test::fileState(path).inode, inode);
        } else {
            const std::string sed = "sed -i 's/" + pattern + "/" + replacement + "/' " + path;
            ASSERT_EQ(std::system(sed.c_str()), 0);
        }
        ASSERT_NE(vemra_test::readFile(path).find("#save-record"), std::string::npos)
            << "the edit took the record away";

        Values expected = before;
        expected[keyPath(save.key)] = edited;
        EXPECT_EQ(readThroughModule(directory), expected);
        {
            Module module(directory);
            EXPECT_EQ(module.getText(keyPath(save.key)), edited);
            ASSERT_EQ(module.setText(keyPath(0), "next"), CFG_OK);
        }
        expected[keyPath(0)] = "next";
        EXPECT_EQ(readThroughModule(directory), expected);
        EXPECT_EQ(vemra_test::readFile(path), fileWith(expected));
    }
}

// A record of the format that wrote no proof, as an older library leaves it when it dies: a
// whole one is completed, one cut short taken away, by the next save in place.
TEST(InterruptedSaveThenEdit, RecordWithoutAProofIsCompletedOrTakenAway) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    const Values before = initialValues();
    Values after = before;
    after[keyPath(7)] = std::string(500, 'i');
    const std::string old = fileWith(before);
    const std::string next = fileWith(after);
    size_t from = 0;
    while (old[from] == next[from]) {
        ++from;
    }
    const std::string record = std::string(next.size() - old.size(), ' ') +
                               Pellux::Util::saveRecordText(next, from, next.size());
    struct RecordCase {
        const char* name;
        std::string file;
        const Values& reads;
    };
    const RecordCase cases[] = {
        {"whole", old + record, after},
        {"cut short", old + record.substr(0, record.size() - 40), before},
    };
    for (const RecordCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        const std::string path = sandbox.file("Personal.xml");
        vemra_test::writeFile(path, test.file);
        ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
        EXPECT_EQ(readThroughModule(sandbox.path()), test.reads);
        {
            Module module(sandbox.path());
            ASSERT_EQ(module.setText(keyPath(0), "next"), CFG_OK);
        }
        Values expected = test.reads;
        expected[keyPath(0)] = "next";
        EXPECT_EQ(vemra_test::readFile(path), fileWith(expected));
    }
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Placement placement :
         {Placement::OtherUsersFile, Placement::HardLinkInPrivateDirectory,
          Placement::AfterInterruptedSave, Placement::OwnFile}) {
        for (const Change& change : changes) {
            cases.push_back({placement, change});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Placements, InterruptedSave, testing::ValuesIn(allCases()), caseName);

}  // namespace
