// Saves that cannot complete for want of room: past the process's file-size limit, or past the
// free space of a small file system that is nearly full. Both for a file the writer owns,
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
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::ChildProcess;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::namesIn;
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

std::string ownershipName(Ownership ownership) {
    return ownership == Ownership::Own ? "ReplacedFile" : "FileWrittenInPlace";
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

// Writes the configuration file; for another user's file, hands it to that user, writable
// by everyone so that the writer may still change it.
void writeConfiguration(const std::string& path, Ownership ownership) {
    vemra_test::writeFile(path, configuration());
    if (ownership == Ownership::OtherUser) {
        ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
}

// The writes a test makes: each grows the file or not.
struct Write {
    const char* name;
    bool grows;
    std::function<ConfigStatus(Module&)> run;
};

const std::vector<Write>& writes() {
    static const std::vector<Write> all = {
        {"setValue Text over an existing value", false,
         [](Module& module) { return module.setText("Printing/Margins/Top", "99"); }},
        {"setValue creating a key", false,
         [](Module& module) { return module.setInteger("Printing/Margins/Left", 5); }},
        {"deleteKey", false, [](Module& module) { return module.deleteKey("Printing/Margins"); }},
        {"setValue of a large value", true,
         [](Module& module) { return module.setText("Printing/Notes", largeValue()); }},
    };
    return all;
}

// Each write of `failing` fails with `reason`, changes nothing and is not served afterwards:
// the file did not change, so its stamp did not either, and only a dropped cache makes the
// next read give what the file holds.
void expectWritesFail(Module& module, const std::string& path, const char* reason,
                      const std::function<bool(const Write&)>& failing) {
    for (const Write& write : writes()) {
        if (!failing(write)) {
            continue;
        }
        SCOPED_TRACE(write.name);
        const vemra_test::FileState before = fileState(path);
        ReportLog::clear();
        EXPECT_EQ(write.run(module), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(),
                  std::vector<std::string>{boundaryReport(
                      70, "Failed to save configuration file: " + path + ": " + reason)});
        expectUnchanged(before, path);
        EXPECT_EQ(module.getText("Printing/Notes"), "<none>");
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.getInteger("Printing/Margins/Left"), -999999);
        EXPECT_EQ(module.getText("Filler/Entry399"), std::string(30, 'x'));
    }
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

// Where the file-size limit lies: below the file's size, where no save fits, or between the
// file's size and the size a growing write would give it, where only that write fails.
enum class Limit { BelowTheFileSize, BelowTheGrownSize };

struct LimitCase {
    Ownership ownership;
    Limit limit;
};

void PrintTo(const LimitCase& test, std::ostream* stream) {
    *stream << ownershipName(test.ownership)
            << (test.limit == Limit::BelowTheFileSize ? ", below the file's size"
                                                      : ", below the grown size");
}

class FileSizeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, SaveBeyondTheLimitFailsAndLeavesTheFileAsItWas) {
    const LimitCase test = GetParam();
    if (test.ownership == Ownership::OtherUser && geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    writeConfiguration(path, test.ownership);
    const off_t size = fileState(path).bytes.size();
    const bool belowTheFile = test.limit == Limit::BelowTheFileSize;

    const int status =
        ChildProcess::checking([&] {
            // The save checks the limit before it writes, so the signal should never come;
            // were it to, it must not end the child before the save reports.
            signal(SIGXFSZ, SIG_IGN);
            Module module(sandbox.path());
            ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            const rlim_t limit = belowTheFile ? size / 2 : size + growth / 2;
            const rlimit fileSize{limit, limit};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0);
            const vemra_test::FileState old = fileState(path);

            expectWritesFail(module, path, std::strerror(EFBIG),
                             [&](const Write& write) { return belowTheFile || write.grows; });
            if (!belowTheFile) {
                // A write that keeps within the limit still goes through.
                EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
                EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
                expectSavedIn(path, test.ownership, old);
            }
        }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesIn(sandbox.path()),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

INSTANTIATE_TEST_SUITE_P(SaveFailure, FileSizeLimit,
                         testing::Values(LimitCase{Ownership::Own, Limit::BelowTheFileSize},
                                         LimitCase{Ownership::Own, Limit::BelowTheGrownSize},
                                         LimitCase{Ownership::OtherUser, Limit::BelowTheFileSize},
                                         LimitCase{Ownership::OtherUser, Limit::BelowTheGrownSize}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return ownershipName(info.param.ownership) +
                                    (info.param.limit == Limit::BelowTheFileSize
                                         ? "BelowItsSize"
                                         : "BelowItsGrownSize");
                         });

// How much room the full file system leaves: none, or a few pages, room for a save in place
// that does not grow the file but not for a new copy.
enum class Room { None, AFewPages };

struct FullCase {
    Ownership ownership;
    Room room;
};

void PrintTo(const FullCase& test, std::ostream* stream) {
    *stream << ownershipName(test.ownership)
            << (test.room == Room::None ? ", no room left" : ", a few pages left");
}

// A directory on a 256 KB tmpfs of its own, mounted in a mount namespace of the test process
// where possible (so that a crashed test leaves no mount behind), unmounted at the end.
class FullFileSystem : public testing::TestWithParam<FullCase> {
  protected:
    void SetUp() override {
        directory_ = sandbox_.file("small");
        const bool root = geteuid() == 0;
        if (!root ||
            !vemra_test::mountOwnFileSystem(directory_, "tmpfs", "size=256k,mode=0777", 0777)) {
            GTEST_SKIP() << "cannot mount a small tmpfs here: "
                         << (root ? std::strerror(errno) : "that needs root");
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

    // Fills the file system until about `left` bytes are free (up to the last block with 0);
    // gives what is free then.
    size_t fillLeaving(size_t left) {
        if (left > 0) {
            vemra_test::writeFile(directory_ + "/filler",
                                  std::string(freeBytes(directory_) - left, 'f'));
            return freeBytes(directory_);
        }
        FILE* filler = std::fopen((directory_ + "/filler").c_str(), "wb");
        EXPECT_NE(filler, nullptr);
        if (filler != nullptr) {
            const std::string block(4096, 'f');
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
                   std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        return freeBytes(directory_);
    }

    Sandbox sandbox_;
    std::string directory_;
    bool mounted_ = false;
};

TEST_P(FullFileSystem, GrowingSaveFailsAndLeavesTheFileAsItWas) {
    const FullCase test = GetParam();
    const std::string path = directory_ + "/Personal.xml";
    writeConfiguration(path, test.ownership);
    Module module(directory_);
    ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    const vemra_test::FileState old = fileState(path);

    const size_t left = fillLeaving(test.room == Room::None ? 0 : 8 * 1024);
    ASSERT_LT(left, growth);
    // No new copy fits; written in place, a change that does not grow the file needs no room
    // beyond a few pages.
    const bool inPlaceWithRoom = test.ownership == Ownership::OtherUser && test.room != Room::None;
    expectWritesFail(module, path, std::strerror(ENOSPC),
                     [&](const Write& write) { return write.grows || !inPlaceWithRoom; });
    EXPECT_EQ(freeBytes(directory_), left) << "the failed save still holds space";
    EXPECT_EQ(namesIn(directory_),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock", "filler"}));
    if (inPlaceWithRoom) {
        EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
        expectSavedIn(path, test.ownership, old);
    }

    // With room again the growing write goes through, and leaves nothing beside the file.
    ASSERT_EQ(unlink((directory_ + "/filler").c_str()), 0);
    EXPECT_EQ(module.setText("Printing/Notes", largeValue()), CFG_OK);
    EXPECT_EQ(module.getText("Printing/Notes"), largeValue());
    expectSavedIn(path, test.ownership, old);
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

INSTANTIATE_TEST_SUITE_P(DiskFull, FullFileSystem,
                         testing::Values(FullCase{Ownership::Own, Room::None},
                                         FullCase{Ownership::Own, Room::AFewPages},
                                         FullCase{Ownership::OtherUser, Room::AFewPages}),
                         [](const testing::TestParamInfo<FullCase>& info) {
                             return ownershipName(info.param.ownership) +
                                    (info.param.room == Room::None ? "WithNoRoomLeft" : "");
                         });

}  // namespace
