// A save by rename, the save of the writer's own file: a new copy is written beside the file
// and renamed over it. The new file keeps the old one's permission bits, extended attributes
// and ACLs; a symbolic link stays a link and its target is saved; nothing is left beside the
// file; and the directory is flushed after the rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::namesIn;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;
// Nothing needs to exist at this path. The access call on it is made only to appear in the trace,
// where it separates the start-up calls from those of the save.
constexpr char saveBegins[] = "/vemra-test-save-begins";
constexpr char directoryVariable[] = "VEMRA_TEST_SAVE_IN";

const char configuration[] =
    "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n    <Top value=\"20\"/>\n"
    "  </Printing>\n</daxo_vemrakit>\n";

// Started with the directory in its environment, this program only sets one value there,
// after a call that marks the start of the save for strace.
const bool oneSaveOnly = [] {
    // This initializer runs before main, so with the variable set no test starts. Without it the
    // constant is just false and the tests run as usual.
    if (const char* directory = std::getenv(directoryVariable)) {
        Module module(directory);
        // One read comes before the marker, so the calls that a first read makes fall ahead of it
        // and are not taken for part of the save.
        module.getInteger("Printing/Top");
        (void)!access(saveBegins, F_OK);
        // _exit ends the process at once, without static destructors or exit handlers, so nothing
        // of the test program follows the save in the trace. The exit code is 0 only for CFG_OK.
        _exit(module.setInteger("Printing/Top", 21) == CFG_OK ? 0 : 1);
    }
    return false;
}();

// The mask drops the file type and keeps setuid, setgid and sticky beside the nine rwx bits. stat
// follows symbolic links, so a link gives its target's bits.
mode_t permissionBits(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The value is cut to the size the kernel returns, since it may hold zero bytes, as an ACL does. A
// failure, including a value over 4096 bytes, comes back as text with the reason, so a comparison
// fails and shows why.
std::string attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? "<missing: " + std::string(std::strerror(errno)) + ">"
                    : value.substr(0, static_cast<size_t>(size));
}

// An access ACL in the kernel's extended-attribute form: the owner, the group and others as in
// `mode`, and the user `user` allowed to read and write.
std::string accessAclGranting(uid_t user, mode_t mode) {
    // Two 16-bit fields and one 32-bit field make 8 bytes with no padding, so the array can be
    // copied out as it lies in memory.
    struct Entry {
        uint16_t tag;
        uint16_t permissions;
        uint32_t id;
    };
    // Entries that name no particular user or group carry this id.
    const uint32_t undefined = static_cast<uint32_t>(-1);
    // The kernel accepts the entries only in this order, and demands a mask once a user is named.
    // For mode 0640 the permissions are 6, 6, 4, 6 and 0, and the value is 4 + 5 * 8 = 44 bytes
    // long.
    const Entry entries[] = {
        {0x01, static_cast<uint16_t>((mode >> 6) & 7), undefined},  // the owner
        {0x02, 6, user},                                            // the named user
        {0x04, static_cast<uint16_t>((mode >> 3) & 7), undefined},  // the owning group
        {0x10, 6, undefined},                                       // the mask
        {0x20, static_cast<uint16_t>(mode & 7), undefined},         // others
    };
    std::string value(4, '\0');
    const uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return value;
}

TEST(SavedFile, ExtendedAttributesAndAclsAreCopiedToTheNewFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the ACL's user must be another user";
    }
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    sandbox.write("Personal.xml", configuration);
    // The mode is set before the ACL: on a file that has a mask, chmod writes the group bits into
    // it, and 0640 would cut the named user down to reading.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string acl = accessAclGranting(otherUser, 0640);
    if (setxattr(path.c_str(), "user.origin", "host", 4, 0) != 0 ||
        setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    }
    // Taken after the ACL is set, because the mode then shows the mask in place of the group's
    // bits: 0640 has become 0660.
    const vemra_test::FileState before = fileState(path);

    Module module(sandbox.path());
    ASSERT_EQ(module.setInteger("Printing/Top", 21), CFG_OK);
    const vemra_test::FileState after = fileState(path);
    // The new copy exists while the old file is still there, so their inode numbers differ. A file
    // written in place would keep its attributes without anyone copying them.
    ASSERT_NE(after.inode, before.inode) << "the file was not replaced; the test shows nothing";
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(attribute(path, "user.origin"), "host");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);

    // The user whom the ACL lets in may still write the file.
    const int status = vemra_test::ChildProcess::checking([&] {
                           // Privileges are dropped in a child so that the test itself stays root.
                           // Others have no rights under 0640, so it is the named entry that lets
                           // this open succeed.
                           ASSERT_TRUE(vemra_test::dropPrivileges());
                           const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND);
                           EXPECT_GE(descriptor, 0) << std::strerror(errno);
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
}

// The order of the calls that make a save durable, as strace shows them with the paths of the
// descriptors: the new file flushed, renamed over the old, then the directory flushed.
TEST(SavedFile, DirectoryIsFlushedAfterTheRename) {
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    Sandbox sandbox;
    sandbox.write("Personal.xml", configuration);
    char program[4096];
    // The traced program is this same binary, which makes its one save in oneSaveOnly. readlink
    // adds no terminating zero, so the length goes along with the buffer.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    const std::vector<vemra_test::SystemCall> calls = vemra_test::systemCallsAfter(
        {std::string(program, static_cast<size_t>(length))},
        {std::string(directoryVariable) + "=" + sandbox.path()}, saveBegins,
        sandbox.file("save.trace"),
        {"-y", "-e", "trace=access,fsync,fdatasync,rename,renameat,renameat2"});
    ASSERT_FALSE(calls.empty()) << "the traced save failed";

    // With -y strace prints a descriptor with its path, as in fsync(5</box>). The closing bracket
    // keeps a file inside the directory from matching the directory itself.
    const std::string directory = "<" + sandbox.path() + ">";
    const std::string temporary = "<" + sandbox.file("Personal.xml.tmp") + ">";
    int renamed = -1;
    int fileFlushed = -1;
    int directoryFlushed = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        const std::string& line = calls[i].line;
        const bool flush = calls[i].name == "fsync" || calls[i].name == "fdatasync";
        // The prefix covers all three rename calls. The quotes demand the bare name as an
        // argument, so neither Personal.xml.tmp nor a full path matches.
        if (calls[i].name.starts_with("rename") &&
            line.find("\"Personal.xml\"") != std::string::npos) {
            renamed = i;
        } else if (flush && line.find(temporary) != std::string::npos) {
            fileFlushed = i;
        } else if (flush && line.find(directory + ")") != std::string::npos && renamed >= 0) {
            directoryFlushed = i;
        }
    }
    ASSERT_GE(renamed, 0) << "no rename over the file";
    // Needed beside the next check: a flush that never happened leaves -1, which is less than any
    // index of the rename.
    EXPECT_GE(fileFlushed, 0);
    EXPECT_LT(fileFlushed, renamed) << "renamed before the new file was on disk";
    EXPECT_GT(directoryFlushed, renamed) << "the directory is not flushed after the rename";
    for (const auto& call : calls) {
        if (HasFailure()) {
            std::printf("  %s\n", call.line.c_str());
        }
    }
}

TEST(SavedFile, KeepsThePermissionBits) {
    // Under a common umask of 022 a newly created file could not get 0666 by its creation mode
    // alone, and 0604 gives others more than the group.
    for (mode_t mode : {0640, 0666, 0600, 0604}) {
        SCOPED_TRACE(mode);
        Sandbox sandbox;
        sandbox.copyFixture("values-format-utf8.xml", "Personal.xml");
        ASSERT_EQ(chmod(sandbox.file("Personal.xml").c_str(), mode), 0);
        Module module(sandbox.path());
        ASSERT_EQ(module.setInteger("Printing/Margins/Top", 1), CFG_OK);
        EXPECT_EQ(permissionBits(sandbox.file("Personal.xml")), mode);
        // The second save starts from the file that the first one produced, so the bits must
        // survive two replacements in a row.
        ASSERT_EQ(module.deleteKey("Printing/Duplex"), CFG_OK);
        EXPECT_EQ(permissionBits(sandbox.file("Personal.xml")), mode);
    }
}

TEST(SavedFile, SymbolicLinkStaysALinkAndItsTargetIsWritten) {
    Sandbox sandbox;
    ASSERT_EQ(mkdir(sandbox.file("config").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sandbox.file("store").c_str(), 0755), 0);
    sandbox.copyFixture("values-format-utf8.xml", "store/target.xml");
    ASSERT_EQ(chmod(sandbox.file("store/target.xml").c_str(), 0640), 0);
    // The target is relative to the link's own directory, config, not to the working directory of
    // the process.
    ASSERT_EQ(symlink("../store/target.xml", sandbox.file("config/Personal.xml").c_str()), 0);
    Module module(sandbox.file("config"));

    ASSERT_EQ(module.setInteger("Printing/Margins/Top", 33), CFG_OK);
    ASSERT_EQ(module.deleteKey("Printing/Duplex"), CFG_OK);

    struct stat status {};
    // lstat looks at the link itself; stat would report the target and hide a link replaced by a
    // regular file.
    ASSERT_EQ(lstat(sandbox.file("config/Personal.xml").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(sandbox.file("config/Personal.xml").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../store/target.xml");
    std::string written = sandbox.read("store/target.xml");
    EXPECT_NE(written.find("<Top value=\"33\"/>"), std::string::npos) << written;
    EXPECT_EQ(written.find("Duplex"), std::string::npos) << written;
    EXPECT_EQ(permissionBits(sandbox.file("store/target.xml")), 0640u);
    // The temporary copy must be gone from the target's directory too, and the lock file belongs
    // beside the link, not beside the target.
    EXPECT_EQ(namesIn(sandbox.file("store")), std::set<std::string>{"target.xml"});
    EXPECT_EQ(namesIn(sandbox.file("config")),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
    Module reader(sandbox.file("config"));
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 33);
}

TEST(SavedFile, WritesLeaveNoOtherFileInTheDirectory) {
    Sandbox sandbox;
    sandbox.copyFixture("values-format-utf8.xml", "Personal.xml");
    sandbox.copyFixture("values-format-comments.xml", "Shared.xml");
    sandbox.write("notes.txt", "not a configuration file\n");
    // Listed before the module is created, so the lock files are not yet among the names.
    const std::set<std::string> before = namesIn(sandbox.path());
    Module module(sandbox.path());

    ASSERT_EQ(module.setText("Printing/Colour/Mode", "grey"), CFG_OK);
    ASSERT_EQ(module.setInteger("Printing/Margins/Top", 5), CFG_OK);
    ASSERT_EQ(module.deleteKey("Printing/Duplex"), CFG_OK);
    // Deleting a key that is not there counts as success.
    ASSERT_EQ(module.deleteKey("Printing/Missing"), CFG_OK);
    ASSERT_EQ(module.setInteger("Printing/Margins/Left", 6, 1), CFG_OK);

    std::set<std::string> expected = before;
    expected.insert({"Personal.xml.lock", "Shared.xml.lock"});
    // Whole sets are compared, so a file that vanished fails the test just as a leftover does. The
    // lock files are the one addition allowed.
    EXPECT_EQ(namesIn(sandbox.path()), expected);
    EXPECT_EQ(sandbox.read("notes.txt"), "not a configuration file\n");
}

}  // namespace
