// Saves that grow a file past the room there is: past the process's file-size limit, or past
// the free space of a small file system that is nearly full. Both for a file the writer owns,
// which is replaced by a new copy, and for another user's file, which is written in place:
// the save fails with a report, the file stays byte for byte as it was, nothing of the failed
// save keeps any space, and the module does not go on serving the change.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::ChildProcess;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;
// The configuration file is about 20 KB; a growing write adds a value of 32 KB.
constexpr size_t growth = 32 * 1024;

enum class Ownership {
    // The writer's own file: the save writes a new copy and renames it over the file.
    Own,
    // Another user's file: a rename would give it a new owner, so the save writes in place.
    OtherUser,
};

void PrintTo(Ownership ownership, std::ostream* stream) {
    *stream << (ownership == Ownership::Own ? "the writer's own file" : "another user's file");
}

std::string ownershipName(const testing::TestParamInfo<Ownership>& info) {
    return info.param == Ownership::Own ? "ReplacedFile" : "FileWrittenInPlace";
}

std::string configuration() {
    std::string text =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n    <Margins>\n"
        "      <Top value=\"20\"/>\n    </Margins>\n  </Printing>\n  <Filler>\n";
    for (int entry = 0; entry < 400; ++entry) {
        text +=
            "    <Entry" + std::to_string(entry) + " value=\"" + std::string(30, 'x') + "\"/>\n";
    }
    return text + "  </Filler>\n</daxo_vemrakit>\n";
}

const std::string& largeValue() {
    static const std::string value(growth, 'v');
    return value;
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Writes the configuration file; for another user's file, hands it to that user, writable
// by everyone so that the writer may still change it.
void writeConfiguration(const std::string& path, Ownership ownership) {
    vemra_test::writeFile(path, configuration());
    if (ownership == Ownership::OtherUser) {
        ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
}

// The growing write fails with `reason`, changes nothing and is not served afterwards.
void expectGrowingWriteFails(Module& module, const std::string& path, const char* reason) {
    const vemra_test::FileState before = fileState(path);
    ReportLog::clear();
    EXPECT_EQ(module.setText("Printing/Notes", largeValue()), CFG_FAILED);
    EXPECT_EQ(ReportLog::messages(),
              std::vector<std::string>{boundaryReport(
                  70, "Failed to save configuration file: " + path + ": " + reason)});
    expectUnchanged(before, path);
    EXPECT_EQ(module.getText("Printing/Notes"), "<none>");
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
}

// A change of the file that succeeded where it was written: in place for another user's file
// (the same file, still that user's), as a new copy otherwise.
void expectSavedIn(const std::string& path, Ownership ownership, const vemra_test::FileState& old) {
    EXPECT_NE(vemra_test::parseXmlFile(path), nullptr);
    const vemra_test::FileState now = fileState(path);
    EXPECT_EQ(now.owner, old.owner);
    EXPECT_EQ(now.mode, old.mode);
    if (ownership == Ownership::OtherUser) {
        EXPECT_EQ(now.inode, old.inode) << "another user's file was replaced";
    }
}

class FileSizeLimit : public testing::TestWithParam<Ownership> {};

// The limit lies between the file's size and the size the growing write would give it.
TEST_P(FileSizeLimit, GrowingSaveFailsAndLeavesTheFileAsItWas) {
    if (GetParam() == Ownership::OtherUser && geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    writeConfiguration(path, GetParam());
    const off_t size = fileState(path).bytes.size();

    const int status = ChildProcess::checking([&] {
                           // The save checks the limit before it writes, so the signal should never
                           // come; were it to, it must not end the child before the save reports.
                           signal(SIGXFSZ, SIG_IGN);
                           Module module(sandbox.path());
                           ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
                           const rlim_t limit = size + growth / 2;
                           const rlimit fileSize{limit, limit};
                           ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0);
                           const vemra_test::FileState old = fileState(path);

                           expectGrowingWriteFails(module, path, std::strerror(EFBIG));

                           // A write that keeps within the limit still goes through.
                           EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
                           EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
                           expectSavedIn(path, GetParam(), old);
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesIn(sandbox.path()),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

INSTANTIATE_TEST_SUITE_P(DiskFull, FileSizeLimit,
                         testing::Values(Ownership::Own, Ownership::OtherUser), ownershipName);

// A directory on a 256 KB tmpfs of its own, mounted in a mount namespace of the test process
// where possible (so that a crashed test leaves no mount behind), unmounted at the end.
class FullFileSystem : public testing::TestWithParam<Ownership> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        }
        directory_ = sandbox_.file("small");
        ASSERT_EQ(mkdir(directory_.c_str(), 0777), 0);
        if (unshare(CLONE_NEWNS) == 0) {
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
        if (mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=256k,mode=0777") != 0) {
            GTEST_SKIP() << "mounting a small tmpfs is not permitted here: "
                         << std::strerror(errno);
        }
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(umount2(directory_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    static size_t freeBytes(const std::string& directory) {
        struct statvfs status;
        if (statvfs(directory.c_str(), &status) != 0) {
            ADD_FAILURE() << "statvfs: " << std::strerror(errno);
            return 0;
        }
        return static_cast<size_t>(status.f_bavail) * status.f_frsize;
    }

    // Fills the file system until about `left` bytes are free; gives what is free then.
    size_t fillLeaving(size_t left) {
        const size_t fill = freeBytes(directory_) - left;
        vemra_test::writeFile(directory_ + "/filler", std::string(fill, 'f'));
        return freeBytes(directory_);
    }

    Sandbox sandbox_;
    std::string directory_;
    bool mounted_ = false;
};

TEST_P(FullFileSystem, GrowingSaveFailsAndLeavesTheFileAsItWas) {
    const std::string path = directory_ + "/Personal.xml";
    writeConfiguration(path, GetParam());
    Module module(directory_);
    ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    const vemra_test::FileState old = fileState(path);

    // Room for a few pages, not for the growth.
    const size_t left = fillLeaving(8 * 1024);
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, growth);
    expectGrowingWriteFails(module, path, std::strerror(ENOSPC));
    EXPECT_EQ(freeBytes(directory_), left) << "the failed save still holds space";
    EXPECT_EQ(namesIn(directory_),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock", "filler"}));

    if (GetParam() == Ownership::OtherUser) {
        // Written in place, a change that does not grow the file needs no room at all.
        EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
        expectSavedIn(path, GetParam(), old);
    }

    // With room again the growing write goes through, and leaves nothing beside the file.
    ASSERT_EQ(unlink((directory_ + "/filler").c_str()), 0);
    EXPECT_EQ(module.setText("Printing/Notes", largeValue()), CFG_OK);
    EXPECT_EQ(module.getText("Printing/Notes"), largeValue());
    expectSavedIn(path, GetParam(), old);
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

INSTANTIATE_TEST_SUITE_P(DiskFull, FullFileSystem,
                         testing::Values(Ownership::Own, Ownership::OtherUser), ownershipName);

}  // namespace
