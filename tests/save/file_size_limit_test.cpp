// A save under a file-size limit (RLIMIT_FSIZE) right at the size it needs, on both save paths:
// by rename (the writer's own file; the new file is as large as the new content) and in place
// (another user's file; the file grows by its record before it is cut to the new length). A
// limit of exactly the largest size the save writes lets it succeed; one byte less fails it
// before anything is written, with the old file as it was and the host not killed by SIGXFSZ.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/save_trace.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;

enum class Path { byRename, inPlace };

struct Case {
    const char* title;
    Path path;
    std::string before;
    std::string value;
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

std::string fileWith(const std::string& value) {
    return vemra_test::configText("<General><Name value=\"" + value +
                                  "\"/><Tail value=\"t\"/></General>");
}

// What a child's setValue under the limit came to.
enum Outcome { saved = 0, failed = 1, otherStatus = 2 };

class FileSizeLimit : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (GetParam().path == Path::inPlace && geteuid() != 0) {
            GTEST_SKIP() << "another user's file needs root";
        }
        if (!vemra_test::straceAvailable()) {
            GTEST_SKIP() << "strace is not installed";
        }
        path_ = sandbox_.file("Personal.xml");
        old_ = fileWith(GetParam().before);
    }

    void writeOldFile() {
        std::filesystem::remove(path_);
        sandbox_.write("Personal.xml", old_);
        if (GetParam().path == Path::inPlace) {
            // Another user's file: a rename would give it a new owner, so root saves it in
            // place.
            ASSERT_EQ(chown(path_.c_str(), otherUser, otherUser), 0);
        }
    }

    // The largest size the save gives any file it writes, from a traced save.
    long long largestSizeWritten() {
        writeOldFile();
        const std::vector<vemra_test::FileCall> calls = vemra_test::traceFileCalls(
            {VEMRA_FAULT_HOST, sandbox_.path(), "set", "0", "General/Name", GetParam().value},
            sandbox_.file("save.trace"), {"pwrite64", "pwrite", "write"});
        long long largest = 0;
        for (const vemra_test::FileCall& call : calls) {
            if (call.path.rfind(sandbox_.path() + "/", 0) == 0 && call.offset >= 0) {
                largest = std::max(largest, call.offset + call.length);
            }
        }
        EXPECT_NE(sandbox_.read("Personal.xml").find("value=\"" + GetParam().value + "\""),
                  std::string::npos)
            << "the traced save did not save";
        return largest;
    }

    // setValue in a child process whose file-size limit is `limit`: its outcome, or 128 + the
    // signal that ended it.
    int saveUnderLimit(long long limit) {
        writeOldFile();
        ChildProcess child([&]() -> int {
            const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            if (setrlimit(RLIMIT_FSIZE, &bound) != 0) {
                return 100;
            }
            Module module(sandbox_.path());
            const ConfigStatus status = module.setText("General/Name", GetParam().value);
            return status == CFG_OK ? saved : status == CFG_FAILED ? failed : otherStatus;
        });
        return child.wait();
    }

    Sandbox sandbox_;
    std::string path_;
    std::string old_;
};

TEST_P(FileSizeLimit, ExactlyTheSizeSucceedsAndOneByteLessFailsCleanly) {
    const long long largest = largestSizeWritten();
    ASSERT_GT(largest,
              static_cast<long long>(std::min(old_.size(), fileWith(GetParam().value).size())));
    if (GetParam().path == Path::inPlace) {
        // The record goes beyond the old end and beyond the new one.
        ASSERT_GT(largest,
                  static_cast<long long>(std::max(old_.size(), fileWith(GetParam().value).size())));
    }

    ASSERT_EQ(saveUnderLimit(largest), saved) << "at a limit of exactly " << largest << " bytes";
    const std::string written = sandbox_.read("Personal.xml");
    EXPECT_NE(written.find("value=\"" + GetParam().value + "\""), std::string::npos) << written;
    EXPECT_EQ(written.find("#save-"), std::string::npos) << "the record stayed: " << written;

    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    EXPECT_EQ(saveUnderLimit(largest - 1), failed)
        << "at a limit of " << largest - 1 << " bytes (128 + 25: killed by SIGXFSZ)";
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(sandbox_.read("Personal.xml"), old_) << "the failed save changed the file";
    if (GetParam().path == Path::inPlace) {
        EXPECT_EQ(after.st_uid, otherUser);
    }
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Personal.xml" || name == "Personal.xml.lock" || name == "save.trace")
            << "left behind: " << name;
    }
    Module module(sandbox_.path());
    EXPECT_EQ(module.getText("General/Name"), GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileSizeLimit,
    testing::Values(Case{"ByRenameGrowing", Path::byRename, "short", std::string(200, 'g')},
                    Case{"ByRenameShrinking", Path::byRename, std::string(200, 's'), "short"},
                    Case{"InPlaceGrowing", Path::inPlace, "short", std::string(200, 'g')},
                    Case{"InPlaceShrinking", Path::inPlace, std::string(200, 's'), "short"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
