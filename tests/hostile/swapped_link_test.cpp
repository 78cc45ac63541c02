// A symbolic link swapped in for the configuration file after the module looked its name up,
// right before the open that follows: the open refuses the link (ELOOP) instead of following
// it, and nothing is opened, read or written through it. Another user (uid 65534) owns the
// link, in a sticky directory that everyone may write, as in /tmp; its target is a file only
// root may reach. The writer is held by ptrace at the entry of that open while the link is
// renamed into place, so the swap falls exactly between the lookup and the open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/system_call_stops.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::Signal;
using vemra_test::SystemCallEntry;
using vemra_test::SystemCallStops;

constexpr uid_t attacker = 65534;

const std::string victimContent =
    vemra_test::configText("<General><Name value=\"secret\"/></General>");

enum class Owner { root, attacker };

struct Case {
    const char* title;
    Owner owner;     // of the configuration file: root's own is saved by rename, another's in place
    int accessMode;  // of the open the link is swapped in before
    int ordinal;     // which open of the name with that mode
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

class SwappedLink : public testing::TestWithParam<Case> {};

TEST_P(SwappedLink, FinalOpenRefusesTheLink) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user needs root";
    }
    const Case& test = GetParam();
    Sandbox sandbox;
    const std::string shared = sandbox.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string hidden = sandbox.file("private");
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    const std::string victim = hidden + "/victim.xml";
    vemra_test::writeFile(victim, victimContent);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

    const std::string path = shared + "/Personal.xml";
    vemra_test::writeFile(path, vemra_test::configText("<General><Name value=\"old\"/></General>"));
    if (test.owner == Owner::attacker) {
        ASSERT_EQ(chown(path.c_str(), attacker, attacker), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    // The attacker's link, ready beside the file.
    const std::string planted = shared + "/planted";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), attacker, attacker), 0);

    // Whoever opens the victim shows here.
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, victim.c_str(), IN_OPEN | IN_MODIFY), 0);

    Signal go;
    ChildProcess writer([&]() -> int {
        Module module(shared);
        if (!go.waitFor(30000)) {
            return 100;
        }
        return module.setText("General/Name", "written") == CFG_OK ? 0 : 1;
    });
    SystemCallStops stops(writer.pid());
    if (!stops.attached()) {
        GTEST_SKIP() << "ptrace is refused here";
    }
    go.notify();

    // The open of the file's name in its directory, after the lookup (an O_PATH open).
    int seen = 0;
    const bool atOpen = stops.runToEntry([&](const SystemCallEntry& call) {
        const int flags = static_cast<int>(call.arguments[2]);
        if (call.number != SYS_openat || (flags & O_PATH) != 0 ||
            (flags & O_ACCMODE) != test.accessMode ||
            stops.textAt(call.arguments[1]) != "Personal.xml") {
            return false;
        }
        return ++seen == test.ordinal;
    });
    ASSERT_TRUE(atOpen) << "the writer made no such open";
    ASSERT_EQ(rename(planted.c_str(), path.c_str()), 0);
    bool ended = false;
    const long long opened = stops.runToExit(ended);
    ASSERT_FALSE(ended);
    stops.detach();
    EXPECT_EQ(opened, -ELOOP) << "the open did not refuse the link";
    EXPECT_EQ(writer.wait(), 1) << "the save through a swapped link succeeded";

    // Nothing reached the victim, not even an open.
    char buffer[4096];
    const ssize_t pending = read(events, buffer, sizeof buffer);
    EXPECT_TRUE(pending < 0 && errno == EAGAIN) << "the victim was opened or written";
    close(events);
    EXPECT_EQ(vemra_test::readFile(victim), victimContent);
    struct stat link;
    ASSERT_EQ(lstat(path.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Opens, SwappedLink,
    testing::Values(
        // The read of the document under the writer's lock.
        Case{"ReadUnderTheLock", Owner::root, O_RDONLY, 1},
        // The save by rename, opening the original for its permissions and attributes.
        Case{"SaveByRename", Owner::root, O_RDONLY, 2},
        // The save in place, opening another user's file for writing.
        Case{"SaveInPlace", Owner::attacker, O_RDWR, 1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
