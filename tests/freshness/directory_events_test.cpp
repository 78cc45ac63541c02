// A module that trusts its cached document while its directory's events are quiet: every change
// another process makes to the file is still seen, through whichever name it is made, in a
// forked child of the reader too, and a change that raises no event (a write through a shared
// mapping) within the bound of the exact check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/settled_stamp.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

constexpr char key[] = "Data/Value";

// Same length for both values, so that an in-place write keeps the size.
std::string fileWith(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Data>\n    <Value value=\"" + value +
           "\"/>\n  </Data>\n</daxo_vemrakit>\n";
}

void writeInPlace(const std::string& path, const std::string& content) {
    const int file = open(path.c_str(), O_WRONLY);
    ASSERT_GE(file, 0) << path;
    ASSERT_EQ(pwrite(file, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    close(file);
}

// Runs `body` in another process, which must end well.
void inAnotherProcess(const std::function<void()>& body) {
    ASSERT_EQ(ChildProcess::checking(body).wait(std::chrono::seconds(60)), 0);
}

// Reads the key until the module's document is trusted on its directory's quiet alone: the
// stamp settled, then read on the exact path, then again.
void settle(Module& module, const std::string& path, const std::string& value) {
    vemra_test::waitUntilStampSettles(path);
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(module.getText(key), value);
    }
}

struct Layout {
    const char* name;
    // Makes the module's Personal.xml in `sandbox` hold `first`; gives the path that the
    // change goes through.
    std::function<std::string(const Sandbox& sandbox)> make;
    // Changes the file, through `path`, to hold `second`.
    std::function<void(const std::string& path)> change;
};

const std::string first = fileWith("aaaa");
const std::string second = fileWith("bbbb");

const Layout layouts[] = {
    {"written in place through a hard link in another directory",
     [](const Sandbox& sandbox) {
         const std::string other = sandbox.file("elsewhere");
         EXPECT_EQ(mkdir(other.c_str(), 0755), 0);
         const std::string config = sandbox.file("config");
         EXPECT_EQ(mkdir(config.c_str(), 0755), 0);
         vemra_test::writeFile(config + "/Personal.xml", first);
         EXPECT_EQ(link((config + "/Personal.xml").c_str(), (other + "/link.xml").c_str()), 0);
         return other + "/link.xml";
     },
     [](const std::string& path) { writeInPlace(path, second); }},
    {"the target of a symbolic link replaced by rename in its own directory",
     [](const Sandbox& sandbox) {
         const std::string other = sandbox.file("elsewhere");
         EXPECT_EQ(mkdir(other.c_str(), 0755), 0);
         const std::string config = sandbox.file("config");
         EXPECT_EQ(mkdir(config.c_str(), 0755), 0);
         vemra_test::writeFile(other + "/target.xml", first);
         EXPECT_EQ(symlink((other + "/target.xml").c_str(), (config + "/Personal.xml").c_str()), 0);
         return other + "/target.xml";
     },
     [](const std::string& path) {
         vemra_test::writeFile(path + ".new", second);
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
     }},
    {"written in place through its own name",
     [](const Sandbox& sandbox) {
         const std::string config = sandbox.file("config");
         EXPECT_EQ(mkdir(config.c_str(), 0755), 0);
         vemra_test::writeFile(config + "/Personal.xml", first);
         return config + "/Personal.xml";
     },
     [](const std::string& path) { writeInPlace(path, second); }},
};

TEST(DirectoryEvents, AChangeThroughAnyNameIsSeenAtOnce) {
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Sandbox sandbox;
        const std::string changed = layout.make(sandbox);
        const std::string config = sandbox.file("config");
        Module module(config);
        ASSERT_NO_FATAL_FAILURE(settle(module, changed, "aaaa"));
        inAnotherProcess([&] { layout.change(changed); });
        vemra_test::awaitChangesByOtherPrograms();
        EXPECT_EQ(module.getText(key), "bbbb");
    }
}

// Makes inotify_init and inotify_init1 fail with EMFILE in this process, as they do once the
// user's instances are used up.
bool withoutInotifyInstances() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_inotify_init1, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_inotify_init, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the module gets no inotify instance, every cached read takes the exact path and still
// sees every change at once.
TEST(DirectoryEvents, WithoutAnInotifyInstanceEveryChangeIsStillSeen) {
    const int status = vemra_test::ChildProcess::checking([] {
                           ASSERT_TRUE(withoutInotifyInstances());
                           ASSERT_LT(inotify_init1(IN_CLOEXEC), 0);
                           for (const Layout& layout : layouts) {
                               SCOPED_TRACE(layout.name);
                               Sandbox sandbox;
                               const std::string changed = layout.make(sandbox);
                               Module module(sandbox.file("config"));
                               ASSERT_NO_FATAL_FAILURE(settle(module, changed, "aaaa"));
                               inAnotherProcess([&] { layout.change(changed); });
                               vemra_test::awaitChangesByOtherPrograms();
                               EXPECT_EQ(module.getText(key), "bbbb");
                           }
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
}

// A forked child of the reader reads through the same module: it must not take in the events
// the parent is waiting for.
TEST(DirectoryEvents, AForkedChildsReadsLeaveTheParentsEvents) {
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    vemra_test::writeFile(path, first);
    Module module(sandbox.path());
    ASSERT_NO_FATAL_FAILURE(settle(module, path, "aaaa"));
    inAnotherProcess([&] { writeInPlace(path, second); });
    vemra_test::awaitChangesByOtherPrograms();
    inAnotherProcess([&] { EXPECT_EQ(module.getText(key), "bbbb"); });
    EXPECT_EQ(module.getText(key), "bbbb");
}

// A write through a shared mapping raises no event: the exact check, taken at least every
// 100 ms, sees it.
TEST(DirectoryEvents, AWriteThroughASharedMappingIsSeenWithinTheBound) {
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    vemra_test::writeFile(path, first);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ChildProcess writer([&] {
        close(ready[0]);
        close(go[1]);
        // Mapped and closed before the reader settles, so that the close's event is gone by
        // then.
        const int file = open(path.c_str(), O_RDWR);
        void* mapped = mmap(nullptr, second.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        close(file);
        char byte = mapped == MAP_FAILED ? 'f' : 'r';
        (void)!write(ready[1], &byte, 1);
        if (mapped == MAP_FAILED || read(go[0], &byte, 1) != 1) {
            return 1;
        }
        std::memcpy(mapped, second.data(), second.size());
        const int synced = msync(mapped, second.size(), MS_SYNC);
        byte = synced == 0 ? 'w' : 'f';
        (void)!write(ready[1], &byte, 1);
        // Kept mapped until the reader is done: an unmap raises no event either.
        (void)!read(go[0], &byte, 1);
        return 0;
    });
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    {
        Module module(sandbox.path());
        ASSERT_NO_FATAL_FAILURE(settle(module, path, "aaaa"));
        ASSERT_EQ(write(go[1], "g", 1), 1);
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'w');
        // Far beyond the bound: only a reader that never checks again stays stale this long.
        std::string seen;
        for (int attempt = 0; attempt < 5000 && seen != "bbbb"; ++attempt) {
            seen = module.getText(key);
            if (seen != "bbbb") {
                usleep(1000);
            }
        }
        EXPECT_EQ(seen, "bbbb");
    }
    close(go[1]);
    EXPECT_EQ(writer.wait(), 0);
}

}  // namespace
