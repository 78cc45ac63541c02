// Another user in a shared directory plants symbolic links and swaps files while root saves.
// Root's saves never write through a link of someone else, nor into a file other than the one
// read under the lock, and root's reads never follow such a link; links of root's own, or of
// the directory's owner, keep working.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Signal;

constexpr uid_t attacker = 65534;
constexpr unsigned sharedSection = 1;

const char victimContent[] =
    "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Data>\n    <K5 value=\"secret\"/>\n"
    "  </Data>\n</daxo_vemrakit>\n";

// About 1 MB, so that a save takes a few milliseconds.
std::string largeSharedFile() {
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Data>\n";
    for (int key = 0; key < 20000; ++key) {
        text += "    <K" + std::to_string(key) + " value=\"shared value " + std::to_string(key) +
                "\"/>\n";
    }
    return text + "  </Data>\n</daxo_vemrakit>\n";
}

// A sticky directory that everyone may write (as /tmp), and beside it a directory only root
// may enter, holding the victim: a file only root may read and write.
class SharedDirectory : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "another user needs root";
        }
        shared_ = sandbox_.file("shared");
        ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        const std::string hidden = sandbox_.file("private");
        ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
        victim_ = hidden + "/victim.xml";
        vemra_test::writeFile(victim_, victimContent);
        ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
        configFile_ = shared_ + "/Shared.xml";
    }

    // Writes the shared file as the attacker's own.
    void writeAttackersFile(const std::string& path, const std::string& content) {
        unlink(path.c_str());
        vemra_test::writeFile(path, content);
        ASSERT_EQ(chown(path.c_str(), attacker, attacker), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }

    // A symbolic link at `path` to `target`, owned by `owner`.
    static void plantLink(const std::string& target, const std::string& path, uid_t owner) {
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }

    Sandbox sandbox_;
    std::string shared_;
    std::string victim_;
    std::string configFile_;
};

// What the attacker renames over the configuration file the moment root holds its write lock.
enum class Swap {
    // A link of the attacker's to the victim.
    LinkToVictim,
    // Another file of the attacker's: root must not write into a file it never read.
    OtherFile,
};

// Waits until someone holds a write lock on the lock file (seen with F_OFD_GETLK, as any user
// who may open it can), waits `delayMicroseconds` more, then renames `replacement` over
// `configFile`. Runs as the attacker; gives 0 once it renamed.
int attack(const std::string& configFile, const std::string& replacement, int delayMicroseconds,
           Signal& ready) {
    if (!vemra_test::dropPrivileges()) {
        return 2;
    }
    const int lockFile = open((configFile + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFile < 0) {
        return 3;
    }
    ready.notify();
    for (;;) {
        struct flock probe = {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(lockFile, F_OFD_GETLK, &probe) != 0) {
            return 4;
        }
        if (probe.l_type == F_WRLCK) {
            break;
        }
    }
    if (delayMicroseconds > 0) {
        usleep(static_cast<useconds_t>(delayMicroseconds));
    }
    return rename(replacement.c_str(), configFile.c_str()) == 0 ? 0 : 5;
}

TEST_F(SharedDirectory, LinkOrFileSwappedInDuringASaveIsNeverWrittenThrough) {
    const std::string content = largeSharedFile();
    const vemra_test::FileState victimBefore = fileState(victim_);
    const std::string replacement = shared_ + "/replacement";
    const std::string decoy = "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n";
    vemra_test::table();

    int savesRefused = 0;
    int swapsDuringSave = 0;
    const int rounds = 60;
    for (int round = 0; round < rounds; ++round) {
        const Swap swap = round % 2 == 0 ? Swap::LinkToVictim : Swap::OtherFile;
        const int delay = (round / 2) * 701 % 20000;
        SCOPED_TRACE("round " + std::to_string(round) + ", delay " + std::to_string(delay) +
                     " us, " + (swap == Swap::LinkToVictim ? "link" : "other file"));
        ASSERT_NO_FATAL_FAILURE(writeAttackersFile(configFile_, content));
        if (swap == Swap::LinkToVictim) {
            ASSERT_NO_FATAL_FAILURE(plantLink(victim_, replacement, attacker));
        } else {
            ASSERT_NO_FATAL_FAILURE(writeAttackersFile(replacement, decoy));
        }
        const ino_t replacementInode = fileState(replacement).inode;

        Module module(shared_);
        ASSERT_EQ(module.getText("Data/K5", "", sharedSection), "shared value 5");
        Signal ready;
        ChildProcess attackerProcess(
            [&] { return attack(configFile_, replacement, delay, ready); });
        ASSERT_TRUE(ready.waitFor()) << "the attacker did not start";
        ReportLog::clear();
        const ConfigStatus status = module.setText("Data/K5", "root's value", sharedSection);
        attackerProcess.kill(SIGKILL);
        const int attackerStatus = attackerProcess.wait();
        if (status != CFG_OK) {
            ++savesRefused;
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            // Refused by the save, or, where the swap came before the file was read under the
            // lock (a writer waiting at the turnstile already shows as a write lock), by the
            // read of the planted link.
            const std::string& report = ReportLog::messages()[0];
            EXPECT_TRUE(report.find(boundaryReport(
                            70, "Failed to save configuration file: " + configFile_)) == 0 ||
                        report.find(boundaryReport(70, "Configuration file '" + configFile_ +
                                                           "' could not be read: ")) == 0)
                << report;
        }
        if (attackerStatus == 0 && status != CFG_OK) {
            ++swapsDuringSave;
        }

        expectUnchanged(victimBefore, victim_);
        const vemra_test::FileState now = fileState(configFile_);
        if (now.inode == replacementInode && swap == Swap::OtherFile) {
            // Root may write the attacker's file only after reading it under the lock: what
            // it holds then is the decoy, changed or not, never the document root read before.
            EXPECT_EQ(now.bytes.find("shared value"), std::string::npos)
                << "root wrote into a file it never read";
        }
        if (HasFailure()) {
            return;
        }
    }
    std::printf("%d rounds: %d saves refused after the swap, %d swaps landed during the save\n",
                rounds, savesRefused, swapsDuringSave);
}

// A link planted before anything happens: where it belongs to neither root nor the
// directory's owner, root neither reads nor writes through it.
TEST_F(SharedDirectory, PlantedLinksAreFollowedOnlyWhenRootOrTheDirectoryOwnerMadeThem) {
    const std::string ownTarget = sandbox_.file("private/own.xml");
    const std::string attackersDirectory = sandbox_.file("attackers");
    ASSERT_EQ(mkdir(attackersDirectory.c_str(), 0755), 0);
    ASSERT_EQ(chown(attackersDirectory.c_str(), attacker, attacker), 0);

    struct Case {
        const char* name;
        std::string directory;
        uid_t linkOwner;
        std::string target;
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky directory", shared_, attacker, victim_, false},
        {"root's own link", shared_, 0, ownTarget, true},
        {"the directory owner's link", attackersDirectory, attacker, ownTarget, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        vemra_test::writeFile(ownTarget, victimContent);
        const std::string link = test.directory + "/Shared.xml";
        ASSERT_NO_FATAL_FAILURE(plantLink(test.target, link, test.linkOwner));
        const vemra_test::FileState targetBefore = fileState(test.target);
        Module module(test.directory);
        if (!test.followed) {
            EXPECT_EQ(module.getText("Data/K5", "<none>", sharedSection), "<none>")
                << "read through the link";
            EXPECT_NE(module.deleteKey("Data/K5", sharedSection), CFG_OK);
            EXPECT_NE(module.setText("Data/K5", "changed", sharedSection), CFG_OK);
            expectUnchanged(targetBefore, test.target);
        } else {
            EXPECT_EQ(module.getText("Data/K5", "<none>", sharedSection), "secret");
            EXPECT_EQ(module.setText("Data/K5", "changed", sharedSection), CFG_OK);
            EXPECT_EQ(module.getText("Data/K5", "<none>", sharedSection), "changed");
            EXPECT_NE(vemra_test::readFile(test.target).find("changed"), std::string::npos);
        }
        struct stat status;
        ASSERT_EQ(lstat(link.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
        unlink(link.c_str());
    }
}

// Sets fs.protected_hardlinks for the life of the object, then puts back what it was. Without
// the protection anyone may hard-link a file that they cannot read.
class HardLinkProtection {
  public:
    explicit HardLinkProtection(const char* setting) {
        previous_ = readSetting();
        if (!previous_.empty() && writeSetting(setting)) {
            set_ = readSetting() == setting;
        }
    }
    ~HardLinkProtection() {
        if (!previous_.empty()) {
            writeSetting(previous_);
        }
    }
    HardLinkProtection(const HardLinkProtection&) = delete;
    HardLinkProtection& operator=(const HardLinkProtection&) = delete;
    bool isSet() const { return set_; }

  private:
    static constexpr char path_[] = "/proc/sys/fs/protected_hardlinks";
    static std::string readSetting() {
        std::string text = vemra_test::readFile(path_);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    static bool writeSetting(const std::string& value) {
        FILE* file = std::fopen(path_, "w");
        if (file == nullptr) {
            return false;
        }
        const bool written = std::fputs(value.c_str(), file) >= 0;
        return std::fclose(file) == 0 && written;
    }
    std::string previous_;
    bool set_ = false;
};

// With the kernel's protection off, the attacker hard-links another user's private file into
// root's shared directory under a configuration file's name. Root never writes that file; a
// file of another user that has one name there, or further names in a directory only root
// may write, is still saved in place.
TEST_F(SharedDirectory, HardLinkOfAnotherUsersFileIsNeverWrittenInPlace) {
    HardLinkProtection unprotected("0");
    if (!unprotected.isSet()) {
        GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
    }
    constexpr uid_t victimUser = 4242;
    const std::string home = sandbox_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0711), 0);
    ASSERT_EQ(chown(home.c_str(), victimUser, victimUser), 0);
    const std::string victimFile = home + "/Personal.xml";
    const std::string rootsDirectory = sandbox_.file("roots");
    ASSERT_EQ(mkdir(rootsDirectory.c_str(), 0755), 0);

    enum class Name { plantedByAttacker, attackersOwnFile, secondNameInRootsDirectory };
    struct Case {
        const char* name;
        Name made;
        std::string directory;
        bool written;
    };
    const Case cases[] = {
        {"another user's file linked in by the attacker", Name::plantedByAttacker, shared_, false},
        {"the attacker's own file, one name", Name::attackersOwnFile, shared_, true},
        {"another user's file with a second name where only root writes",
         Name::secondNameInRootsDirectory, rootsDirectory, true},
    };
    vemra_test::table();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string configFile = test.directory + "/Shared.xml";
        unlink(configFile.c_str());
        unlink(victimFile.c_str());
        vemra_test::writeFile(victimFile, victimContent);
        ASSERT_EQ(chown(victimFile.c_str(), victimUser, victimUser), 0);
        ASSERT_EQ(chmod(victimFile.c_str(), 0600), 0);
        switch (test.made) {
            case Name::plantedByAttacker: {
                const int linked = vemra_test::ChildProcess::checking([&] {
                                       ASSERT_TRUE(vemra_test::dropPrivileges());
                                       ASSERT_NE(access(victimFile.c_str(), R_OK), 0)
                                           << "the attacker may read it";
                                       ASSERT_EQ(link(victimFile.c_str(), configFile.c_str()), 0)
                                           << std::strerror(errno);
                                   }).wait(std::chrono::seconds(60));
                ASSERT_EQ(linked, 0);
                break;
            }
            case Name::attackersOwnFile:
                ASSERT_NO_FATAL_FAILURE(writeAttackersFile(configFile, victimContent));
                break;
            case Name::secondNameInRootsDirectory:
                ASSERT_EQ(link(victimFile.c_str(), configFile.c_str()), 0);
                break;
        }
        const std::string written = test.made == Name::attackersOwnFile ? configFile : victimFile;
        const vemra_test::FileState before = fileState(written);
        ASSERT_EQ(before.owner, test.made == Name::attackersOwnFile ? attacker : victimUser);

        Module module(test.directory);
        ReportLog::clear();
        const ConfigStatus status = module.setText("Data/K5", "root's value", sharedSection);
        if (!test.written) {
            EXPECT_EQ(status, CFG_FAILED);
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_EQ(ReportLog::messages()[0].find(boundaryReport(
                          70, "Failed to save configuration file: " + configFile +
                                  ": the file belongs to another user and has further names")),
                      0u)
                << ReportLog::messages()[0];
            expectUnchanged(before, victimFile);
            EXPECT_EQ(module.deleteKey("Data/K5", sharedSection), CFG_FAILED);
            expectUnchanged(before, victimFile);
            ConfigChange change{};
            change.key = vemra_test::makeKey("Data/K5", sharedSection);
            change.operation = CFG_CHANGE_SET;
            change.value.type = Text;
            change.value.text = "root's batch";
            EXPECT_EQ(vemra_test::tableV2().applyChanges(module.handle(), &change, 1), CFG_FAILED);
            expectUnchanged(before, victimFile);
            continue;
        }
        EXPECT_EQ(status, CFG_OK);
        const vemra_test::FileState after = fileState(written);
        EXPECT_EQ(after.inode, before.inode) << "not saved in place";
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_NE(after.bytes.find("root's value"), std::string::npos);
    }
}

// A user's own link into a directory that the user may pass through but not list is read as
// before: finding the file needs no right to list any directory on the way.
TEST_F(SharedDirectory, OwnLinkIntoADirectoryThatCanOnlyBePassedIsRead) {
    const std::string passOnly = sandbox_.file("pass-only");
    ASSERT_EQ(mkdir(passOnly.c_str(), 0711), 0);
    vemra_test::writeFile(passOnly + "/target.xml", victimContent);
    ASSERT_EQ(chmod((passOnly + "/target.xml").c_str(), 0644), 0);
    const std::string usersDirectory = sandbox_.file("users");
    ASSERT_EQ(mkdir(usersDirectory.c_str(), 0755), 0);
    ASSERT_EQ(chown(usersDirectory.c_str(), attacker, attacker), 0);
    ASSERT_NO_FATAL_FAILURE(
        plantLink(passOnly + "/target.xml", usersDirectory + "/Shared.xml", attacker));
    vemra_test::table();
    const int status = vemra_test::ChildProcess::checking([&] {
                           ASSERT_TRUE(vemra_test::dropPrivileges());
                           Module module(usersDirectory);
                           EXPECT_EQ(module.getText("Data/K5", "<none>", sharedSection), "secret");
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
}

}  // namespace
