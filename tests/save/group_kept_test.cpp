// A file whose group is not the writer's primary group keeps its group and its mode through a
// save by rename: the new file is given the old one's group before it takes the old one's
// place. The writer is root, and the unprivileged user nobody (uid 65534) with the real group
// "users" as a supplementary group; a group the writer is no member of cannot be given to a new
// file, so that file is saved in place, and keeps its group too.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// A real group other than root's and nobody's.
gid_t otherGroup() {
    const group* users = getgrnam("users");
    return users != nullptr && users->gr_gid != 0 && users->gr_gid != nogroup ? users->gr_gid
                                                                              : gid_t(-1);
}

enum class Writer { root, nobodyInTheGroup, nobodyOutsideTheGroup };

struct Case {
    const char* title;
    Writer writer;
    mode_t mode;
    bool byRename;  // how the save must go
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

class GroupKept : public testing::TestWithParam<Case> {};

TEST_P(GroupKept, GroupAndModeAreTheSameAfterTheSave) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another group and user need root";
    }
    const gid_t group = otherGroup();
    if (group == gid_t(-1)) {
        GTEST_SKIP() << "no group \"users\" on this machine";
    }
    const Case& test = GetParam();
    Sandbox sandbox;
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0777), 0);
    const std::string path = sandbox.file("Personal.xml");
    sandbox.write("Personal.xml",
                  vemra_test::configText("<General><Name value=\"old\"/></General>"));
    const uid_t owner = test.writer == Writer::root ? 0 : nobody;
    // The directory is the writer's, so that nothing in it but the owner of the file decides
    // the save's path.
    ASSERT_EQ(chown(sandbox.path().c_str(), owner, owner == 0 ? 0 : nogroup), 0);
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), test.mode), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ChildProcess child([&]() -> int {
        if (test.writer != Writer::root) {
            const gid_t supplementary[] = {group};
            const bool member = test.writer == Writer::nobodyInTheGroup;
            if (setgroups(member ? 1 : 0, supplementary) != 0 || setgid(nogroup) != 0 ||
                setuid(nobody) != 0) {
                return 100;
            }
        }
        Module module(sandbox.path());
        return module.setText("General/Name", "new") == CFG_OK ? 0 : 1;
    });
    ASSERT_EQ(child.wait(), 0) << "the save failed";

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(sandbox.read("Personal.xml").find("value=\"new\""), std::string::npos);
    EXPECT_EQ(after.st_gid, group)
        << "the group went from " << before.st_gid << " to " << after.st_gid;
    EXPECT_EQ(after.st_mode & 07777, test.mode);
    EXPECT_EQ(after.st_uid, owner);
    if (test.byRename) {
        EXPECT_NE(after.st_ino, before.st_ino) << "not saved by rename";
    } else {
        EXPECT_EQ(after.st_ino, before.st_ino) << "not saved in place";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, GroupKept,
    testing::Values(Case{"RootGroupReadable", Writer::root, 0640, true},
                    Case{"RootGroupWritable", Writer::root, 0660, true},
                    Case{"NobodyInTheGroup", Writer::nobodyInTheGroup, 0664, true},
                    Case{"NobodyInTheGroupPrivate", Writer::nobodyInTheGroup, 0600, true},
                    Case{"NobodyOutsideTheGroupInPlace", Writer::nobodyOutsideTheGroup, 0644,
                         false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
