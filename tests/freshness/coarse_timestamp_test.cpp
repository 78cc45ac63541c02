// Freshness where a file's times come from a coarse clock: on ext2, ext3 and ramfs a file
// written twice within one tick of the kernel's clock may keep its stamp (same inode, size
// and times; ext2 and ext3 hand a new file the inode number just freed). A module that read
// the first version must still see the last, and must never save its stale copy over the
// other process's change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/foreign_writes.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ForeignWrite;
using vemra_test::fourDigits;
using vemra_test::sameSizeConfiguration;
using vemra_test::writeForeign;

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

// ext2 with inodes of 128 bytes keeps file times in whole seconds.
enum class FileSystem { ext2, ext2WholeSeconds, ext3, ramfs };

std::string nameOf(FileSystem fileSystem) {
    switch (fileSystem) {
        case FileSystem::ext2:
            return "ext2";
        case FileSystem::ext2WholeSeconds:
            return "ext2_whole_seconds";
        case FileSystem::ext3:
            return "ext3";
        case FileSystem::ramfs:
            return "ramfs";
    }
    return "?";
}

// Runs a command of the system quietly; true when it exits with 0.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// How another process gives the file a new version, keeping the key B as it is.
struct Writer {
    const char* name;
    // Makes A hold `value` in the file at `path`, over the directory `directory`: in the
    // writing process, which keeps `module` (the library's writers) open for its whole life.
    bool (*save)(Module* module, const std::string& directory, const std::string& path, int value);
    bool usesLibrary;
};

bool saveThroughLibrary(Module* module, const std::string&, const std::string&, int value) {
    return module->setText("A", fourDigits(value)) == CFG_OK;
}

bool overwriteInPlace(Module*, const std::string& directory, const std::string& path, int value) {
    return writeForeign(ForeignWrite::inPlace, directory, path, sameSizeConfiguration(value, 0));
}

bool truncateAndRewrite(Module*, const std::string& directory, const std::string& path, int value) {
    return writeForeign(ForeignWrite::truncating, directory, path, sameSizeConfiguration(value, 0));
}

bool replaceByRename(Module*, const std::string& directory, const std::string& path, int value) {
    return writeForeign(ForeignWrite::byRename, directory, path, sameSizeConfiguration(value, 0));
}

// The library saves by rename, and in place where the file has a second name and no one else
// may write the directory.
enum class LibrarySave { byRename, inPlace };

struct WriterCase {
    Writer writer;
    LibrarySave librarySave;
};

const std::vector<WriterCase> writers = {
    {{"the library, saving by rename", saveThroughLibrary, true}, LibrarySave::byRename},
    {{"the library, saving in place", saveThroughLibrary, true}, LibrarySave::inPlace},
    {{"a foreign writer in place", overwriteInPlace, false}, LibrarySave::byRename},
    {{"a foreign writer truncating and rewriting", truncateAndRewrite, false},
     LibrarySave::byRename},
    {{"a foreign writer replacing by rename", replaceByRename, false}, LibrarySave::byRename},
};

// A change by a writer that is not the library moves no generation counter: a module that
// trusts its writers sees it within its bound.
void awaitChangeBy(const Writer& writer) {
    if (!writer.usesLibrary) {
        vemra_test::awaitChangesByOtherPrograms();
    }
}

// One byte each way over two pipes: the writing process does what the test asks and answers.
class Conversation {
  public:
    Conversation() {
        if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(toParent_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        }
    }
    ~Conversation() {
        for (int descriptor : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
            close(descriptor);
        }
    }
    // In the parent: sends `request` and waits for the answer; true when it is 'k'.
    bool ask(char request) {
        char answer = 0;
        return ::write(toChild_[1], &request, 1) == 1 && ::read(toParent_[0], &answer, 1) == 1 &&
               answer == 'k';
    }
    // In the child: the next request, or 0 when the parent is gone.
    char next() {
        char request = 0;
        return ::read(toChild_[0], &request, 1) == 1 ? request : 0;
    }
    void answer(bool done) {
        const char reply = done ? 'k' : 'f';
        if (::write(toParent_[1], &reply, 1) != 1) {
            _exit(3);
        }
    }

  private:
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

bool sameStamp(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino &&
           left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
           left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
           left.st_ctim.tv_sec == right.st_ctim.tv_sec &&
           left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
}

// A configuration directory on a file system of its own, mounted in a mount namespace of the
// test process (so that a crashed test leaves no mount behind) and unmounted at the end. The
// ext2 and ext3 images live in memory where /dev/shm allows, so that a save's flushes cost
// little and saves come within one tick.
class CoarseTimestamps : public testing::TestWithParam<FileSystem> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a file system needs root";
        }
        mountPoint_ = sandbox_.file("mounted");
        ASSERT_EQ(mkdir(mountPoint_.c_str(), 0755), 0);
        vemra_test::enterOwnMountNamespace();
        if (GetParam() == FileSystem::ramfs) {
            if (mount("ramfs", mountPoint_.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") !=
                0) {
                GTEST_SKIP() << "mounting ramfs is not permitted here: " << std::strerror(errno);
            }
        } else {
            const bool wholeSeconds = GetParam() == FileSystem::ext2WholeSeconds;
            const std::string mkfs = wholeSeconds ? "mkfs.ext2" : "mkfs." + nameOf(GetParam());
            if (!run("command -v " + mkfs)) {
                GTEST_SKIP() << mkfs << " is missing (e2fsprogs)";
            }
            char pattern[] = "/dev/shm/vemra-image-XXXXXX";
            const int image = access("/dev/shm", W_OK) == 0 ? mkstemp(pattern) : -1;
            image_ = image >= 0 ? std::string(pattern) : sandbox_.file("image");
            if (image >= 0) {
                close(image);
            }
            ASSERT_TRUE(run("truncate -s 16M " + image_));
            ASSERT_TRUE(run(mkfs + (wholeSeconds ? " -I 128" : "") + " -q -F " + image_));
            if (!run("mount -o loop " + image_ + " " + mountPoint_)) {
                GTEST_SKIP() << "a loop mount of " << nameOf(GetParam())
                             << " is not permitted here";
            }
        }
        mounted_ = true;
        directory_ = mountPoint_ + "/config";
        ASSERT_EQ(mkdir(directory_.c_str(), 0755), 0);
    }

    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(umount2(mountPoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        if (!image_.empty()) {
            unlink(image_.c_str());
        }
    }

    std::string path() const { return directory_ + "/Personal.xml"; }

    // Where the file system keeps whole seconds, the module reads several ticks of the clock
    // after the save, yet within its second: only the granularity the file's times show then
    // tells that the stamp proves nothing.
    void pauseWithinTheFileSystemsTick() const {
        if (GetParam() == FileSystem::ext2WholeSeconds) {
            usleep(20000);
        }
    }

    // A fresh file for a series of trials, with a second name where the library must save in
    // place.
    void freshFile(LibrarySave librarySave) {
        unlink((directory_ + "/second-name").c_str());
        vemra_test::writeFile(path(), sameSizeConfiguration(0, 0));
        if (librarySave == LibrarySave::inPlace) {
            ASSERT_EQ(link(path().c_str(), (directory_ + "/second-name").c_str()), 0);
        }
    }

    // The writing process: on 'a' it saves the trial's first version, on 'b' two more versions
    // at once, within a tick as far as the machine allows; the trial number counts up from 1.
    ChildProcess writingProcess(const Writer& writer, Conversation& conversation) {
        return ChildProcess([&, writer] {
            Module* module = writer.usesLibrary ? new Module(directory_) : nullptr;
            int trial = 0;
            for (char request; (request = conversation.next()) != 0;) {
                bool done = true;
                if (request == 'a') {
                    ++trial;
                    done = writer.save(module, directory_, path(), trial * 10 + 1);
                } else {
                    done = writer.save(module, directory_, path(), trial * 10 + 2) &&
                           writer.save(module, directory_, path(), trial * 10 + 3);
                }
                conversation.answer(done);
            }
            delete module;
            return 0;
        });
    }

    Sandbox sandbox_;
    std::string mountPoint_;
    std::string image_;
    std::string directory_;
    bool mounted_ = false;
};

constexpr int trialsPerWriter = 15;

// The module read the first version just before another process saved two more within the
// same tick: the next read gives the last.
TEST_P(CoarseTimestamps, ALongLivedReaderSeesTheLastOfSavesWithinOneTick) {
    for (const WriterCase& writerCase : writers) {
        SCOPED_TRACE(writerCase.writer.name);
        freshFile(writerCase.librarySave);
        Module reader(directory_);
        Conversation conversation;
        ChildProcess writer = writingProcess(writerCase.writer, conversation);
        int stale = 0;
        int sameStamps = 0;
        for (int trial = 1; trial <= trialsPerWriter; ++trial) {
            ASSERT_TRUE(conversation.ask('a'));
            pauseWithinTheFileSystemsTick();
            awaitChangeBy(writerCase.writer);
            EXPECT_EQ(reader.getText("A"), fourDigits(trial * 10 + 1));
            struct stat read {};
            stat(path().c_str(), &read);
            ASSERT_TRUE(conversation.ask('b'));
            struct stat last {};
            stat(path().c_str(), &last);
            sameStamps += sameStamp(read, last) ? 1 : 0;
            awaitChangeBy(writerCase.writer);
            const std::string seen = reader.getText("A");
            if (seen != fourDigits(trial * 10 + 3)) {
                ++stale;
                ADD_FAILURE() << "trial " << trial << ": read " << seen;
            }
        }
        std::printf(
            "[ %s, %s ] stale reads: %d of %d trials; trials whose last save kept the "
            "stamp of the version read: %d\n",
            nameOf(GetParam()).c_str(), writerCase.writer.name, stale, trialsPerWriter, sameStamps);
        EXPECT_EQ(stale, 0);
    }
}

// The module read the first version; another process then saved two more within the same
// tick; the module's next write of another key keeps that process's change.
TEST_P(CoarseTimestamps, AWriterNeverSavesItsStaleCopyOverAnotherProcessSave) {
    for (const WriterCase& writerCase : writers) {
        SCOPED_TRACE(writerCase.writer.name);
        freshFile(writerCase.librarySave);
        Module stale(directory_);
        Conversation conversation;
        ChildProcess writer = writingProcess(writerCase.writer, conversation);
        int lost = 0;
        for (int trial = 1; trial <= trialsPerWriter; ++trial) {
            ASSERT_TRUE(conversation.ask('a'));
            pauseWithinTheFileSystemsTick();
            EXPECT_EQ(stale.getText("A"), fourDigits(trial * 10 + 1));
            ASSERT_TRUE(conversation.ask('b'));
            ASSERT_EQ(stale.setText("B", fourDigits(trial)), CFG_OK);
            Module fresh(directory_);
            EXPECT_EQ(fresh.getText("B"), fourDigits(trial));
            const std::string kept = fresh.getText("A");
            if (kept != fourDigits(trial * 10 + 3)) {
                ++lost;
                ADD_FAILURE() << "trial " << trial << ": the other process's save became " << kept;
            }
        }
        std::printf("[ %s, %s ] lost updates: %d of %d trials\n", nameOf(GetParam()).c_str(),
                    writerCase.writer.name, lost, trialsPerWriter);
        EXPECT_EQ(lost, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(CoarseTimestamps, CoarseTimestamps,
                         testing::Values(FileSystem::ext2, FileSystem::ext2WholeSeconds,
                                         FileSystem::ext3, FileSystem::ramfs),
                         [](const testing::TestParamInfo<FileSystem>& info) {
                             return nameOf(info.param);
                         });

}  // namespace
