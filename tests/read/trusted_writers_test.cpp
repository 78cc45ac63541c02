// Modules made with CFG_OPTION_TRUSTED_WRITERS: a read of an unchanged file makes no system
// call; every save of the library, by a module with the option or without it, in another
// process, is seen by the next read; a change that moves no counter of the generation page
// within the documented bound; a writer killed within its save leaves readers on the exact
// path; and a page that another user could change is never trusted, nor does anything they do
// to it end or hold the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "harness/foreign_writes.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Sandbox;
using vemra_test::Signal;
using vemra_test::table;
using vemra_test::tableV2;

constexpr char pageName[] = ".vemra-generations";

// Same length for every four-digit value, so that an in-place write keeps the size.
std::string fileWith(int value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", value);
    return std::string("<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <A value=\"") + digits +
           "\"/>\n  <T value=\"text " + digits + "\"/>\n</daxo_vemrakit>\n";
}

void writeInPlace(const std::string& path, const std::string& content) {
    ASSERT_TRUE(vemra_test::writeForeign(vemra_test::ForeignWrite::inPlace, "", path, content))
        << path;
}

// A module over `directory` made with `options`.
struct OptionModule : vemra_test::Module {
    OptionModule(const std::string& directory, uint32_t options)
        : Module(directory, vemra_test::ModuleOptions{options}) {}
};

class TrustedWriters : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writable by no other user: the page may be trusted.
        ASSERT_EQ(chmod(sandbox_.path().c_str(), 0755), 0);
        sandbox_.write("Personal.xml", fileWith(1));
    }
    std::string config() const { return sandbox_.file("Personal.xml"); }

    Sandbox sandbox_;
};

// The sanitizers' runtimes make system calls of their own around the calls they intercept
// (prctl among them).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Installs a filter that ends the process at any system call but write and exit: what the
// reads after it may do.
bool allowOnlyWriteAndExit() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a child: reads an integer and a text a few times, then, with every system call but write
// and exit fatal, reads them many times more. 0 when all reads gave the file's values.
int readsWithoutSystemCalls(const std::string& directory, uint32_t options) {
    OptionModule module(directory, options);
    for (int read = 0; read < 3; ++read) {
        if (module.getInteger("A") != 1 || module.getText("T") != "text 0001") {
            return 1;
        }
    }
    if (!allowOnlyWriteAndExit()) {
        return 2;
    }
    for (int read = 0; read < 200; ++read) {
        if (module.getInteger("A") != 1 || module.getText("T") != "text 0001") {
            _exit(3);
        }
    }
    _exit(0);
}

TEST_F(TrustedWriters, AReadOfAnUnchangedFileMakesNoSystemCall) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer's runtime makes system calls of its own";
    }
    // Another process could stop this one for longer than the exact check's interval between
    // its last look and the reads, which then look at the file again: a few tries.
    int status = -1;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        ChildProcess reader(
            [&] { return readsWithoutSystemCalls(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS); });
        status = reader.wait();
    }
    EXPECT_EQ(status, 0) << "128 + 31: a read made a system call";
    EXPECT_TRUE(sandbox_.exists(pageName));
}

// Every save by another process, whatever its module's options, is seen by the very next read.
TEST_F(TrustedWriters, EverySaveOfAnotherProcessIsSeenByTheNextRead) {
    const struct {
        const char* name;
        uint32_t options;
    } writers[] = {{"a writer without the option", 0},
                   {"a writer trusting its writers", CFG_OPTION_TRUSTED_WRITERS},
                   {"a writer writing as it reads", CFG_OPTION_WRITE_AS_READ}};
    for (const auto& writerCase : writers) {
        SCOPED_TRACE(writerCase.name);
        OptionModule reader(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS);
        ASSERT_EQ(reader.getInteger("A"), reader.getInteger("A"));
        int requests[2];
        ASSERT_EQ(pipe2(requests, O_CLOEXEC), 0);
        Signal saved;
        constexpr int saves = 40;
        ChildProcess writer([&] {
            close(requests[1]);
            OptionModule module(sandbox_.path(), writerCase.options);
            char byte;
            for (int save = 1; save <= saves; ++save) {
                if (read(requests[0], &byte, 1) != 1 ||
                    module.setInteger("A", 100 + save) != CFG_OK) {
                    return 1;
                }
                saved.notify();
            }
            return 0;
        });
        close(requests[0]);
        for (int save = 1; save <= saves; ++save) {
            ASSERT_EQ(write(requests[1], "s", 1), 1);
            ASSERT_TRUE(saved.waitFor());
            ASSERT_EQ(reader.getInteger("A"), 100 + save) << "save " << save;
            ASSERT_EQ(reader.getInteger("A"), 100 + save) << "save " << save;
        }
        close(requests[1]);
        EXPECT_EQ(writer.wait(), 0);
    }
}

// A change that moves no counter, by sed and by a write in place, is seen within the interval
// of the exact check; the time each took is printed, the bound measured.
TEST_F(TrustedWriters, AChangeByAnotherProgramIsSeenWithinTheBound) {
    OptionModule reader(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS);
    ASSERT_EQ(reader.getInteger("A"), 1);
    std::vector<double> seenAfter;
    for (int trial = 2; trial <= 21; ++trial) {
        const std::string edit = trial % 2 == 0 ? "sed" : "write in place";
        ChildProcess editor([&] {
            if (trial % 2 == 0) {
                const std::string command = "sed -i 's/value=\"[0-9]*\"/value=\"" +
                                            std::to_string(1000 + trial) + "\"/' " + config();
                return std::system(command.c_str()) == 0 ? 0 : 1;
            }
            const std::string content = fileWith(1000 + trial);
            const int file = open(config().c_str(), O_WRONLY | O_CLOEXEC);
            const bool written = file >= 0 && pwrite(file, content.data(), content.size(), 0) ==
                                                  static_cast<ssize_t>(content.size());
            return file >= 0 && close(file) == 0 && written ? 0 : 1;
        });
        ASSERT_EQ(editor.wait(), 0) << edit;
        const auto edited = std::chrono::steady_clock::now();
        const auto deadline = edited + std::chrono::seconds(10);
        while (reader.getInteger("A") != 1000 + trial &&
               std::chrono::steady_clock::now() < deadline) {
        }
        const auto seen = std::chrono::steady_clock::now();
        ASSERT_EQ(reader.getInteger("A"), 1000 + trial) << edit << " never seen";
        seenAfter.push_back(std::chrono::duration<double, std::milli>(seen - edited).count());
    }
    std::sort(seenAfter.begin(), seenAfter.end());
    std::printf(
        "[ a change moving no counter seen after: median %.2f ms, longest %.2f ms, "
        "%zu changes ]\n",
        seenAfter[seenAfter.size() / 2], seenAfter.back(), seenAfter.size());
}

// A writer killed within its save, after the rename or before it, leaves the file's counter
// odd: readers take the exact path, which sees the file as it is, and a change that moves no
// counter is then seen at once, until the next save of the library settles the counter.
TEST_F(TrustedWriters, AWriterKilledWithinItsSaveLeavesReadersOnTheExactPath) {
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    const struct {
        const char* name;
        // The injection that kills the writer, and the value the file then holds.
        const char* inject;
        const char* value;
    } kills[] = {{"after the rename", "inject=fsync:signal=KILL:when=2", "0555"},
                 {"at the rename", "inject=renameat,rename,renameat2:signal=KILL", "0001"}};
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.name);
        sandbox_.write("Personal.xml", fileWith(1));
        OptionModule reader(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS);
        ASSERT_EQ(reader.getText("A"), "0001");
        ASSERT_EQ(reader.getText("A"), "0001");
        const int status = vemra_test::runProgram(
            {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", kill.inject,
             VEMRA_FAULT_HOST, sandbox_.path(), "set", "0", "A", "0555"},
            {});
        ASSERT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(reader.getText("A"), kill.value);
        writeInPlace(config(), fileWith(777));
        EXPECT_EQ(reader.getText("A"), "0777") << "a read trusted a page whose writer died";
        OptionModule writer(sandbox_.path(), 0);
        ASSERT_EQ(writer.setInteger("A", 888), CFG_OK);
        EXPECT_EQ(reader.getInteger("A"), 888);
    }
}

// Arrangements in which another user could change or replace the page: the module never
// trusts it, reads as a module without the option does (a change that moves no counter is seen
// at once), and whatever the other user then does to the page neither ends nor holds the host.
TEST_F(TrustedWriters, APageAnotherUserCouldChangeIsNeverTrusted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const struct {
        const char* name;
        std::function<void(const Sandbox&)> arrange;
    } arrangements[] = {
        {"a directory that others may write, without the sticky bit",
         [](const Sandbox& sandbox) { ASSERT_EQ(chmod(sandbox.path().c_str(), 0777), 0); }},
        {"a page of another user",
         [](const Sandbox& sandbox) {
             ASSERT_EQ(chown(sandbox.file(pageName).c_str(), 65534, 65534), 0);
         }},
        {"a page that others may write",
         [](const Sandbox& sandbox) { ASSERT_EQ(chmod(sandbox.file(pageName).c_str(), 0666), 0); }},
        {"a page with a second name",
         [](const Sandbox& sandbox) {
             ASSERT_EQ(link(sandbox.file(pageName).c_str(), sandbox.file("second").c_str()), 0);
         }},
        {"a symbolic link to a page",
         [](const Sandbox& sandbox) {
             ASSERT_EQ(rename(sandbox.file(pageName).c_str(), sandbox.file("elsewhere").c_str()),
                       0);
             ASSERT_EQ(symlink("elsewhere", sandbox.file(pageName).c_str()), 0);
         }},
        {"a FIFO",
         [](const Sandbox& sandbox) {
             ASSERT_EQ(unlink(sandbox.file(pageName).c_str()), 0);
             ASSERT_EQ(mkfifo(sandbox.file(pageName).c_str(), 0600), 0);
         }},
    };
    for (const auto& arrangement : arrangements) {
        SCOPED_TRACE(arrangement.name);
        Sandbox sandbox;
        sandbox.write("Personal.xml", fileWith(1));
        // The page as a module with the option makes it.
        ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
        { OptionModule maker(sandbox.path(), CFG_OPTION_TRUSTED_WRITERS); }
        ASSERT_TRUE(sandbox.exists(pageName));
        // Others may reach the files, and write the configuration file.
        ASSERT_EQ(chmod(sandbox.path().c_str(), 0711), 0);
        ASSERT_NO_FATAL_FAILURE(arrangement.arrange(sandbox));
        ASSERT_EQ(chmod(sandbox.file("Personal.xml").c_str(), 0666), 0);
        const int outcome = ChildProcess::checking([&] {
                                OptionModule reader(sandbox.path(), CFG_OPTION_TRUSTED_WRITERS);
                                ASSERT_EQ(reader.getInteger("A"), 1);
                                ASSERT_EQ(reader.getInteger("A"), 1);
                                // The other user shortens the page and writes over it where they
                                // can.
                                ChildProcess other([&] {
                                    if (!vemra_test::dropPrivileges()) {
                                        return 1;
                                    }
                                    const int page = open(sandbox.file(pageName).c_str(),
                                                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                                    if (page >= 0) {
                                        (void)!ftruncate(page, 0);
                                        close(page);
                                    }
                                    writeInPlace(sandbox.file("Personal.xml"), fileWith(2));
                                    return 0;
                                });
                                ASSERT_EQ(other.wait(), 0);
                                EXPECT_EQ(reader.getInteger("A"), 2);
                                writeInPlace(sandbox.file("Personal.xml"), fileWith(3));
                                EXPECT_EQ(reader.getInteger("A"), 3);
                                ASSERT_EQ(reader.setInteger("A", 4), CFG_OK);
                                EXPECT_EQ(reader.getInteger("A"), 4);
                            }).wait(std::chrono::seconds(30));
        EXPECT_EQ(outcome, 0) << "128 + 7: the host was ended by SIGBUS";
    }
}

// The host's own page, which no other user may write: another user can neither shorten it nor
// write over it, and the module keeps trusting it.
TEST_F(TrustedWriters, AnotherUserCannotChangeTheHostsOwnPage) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(chmod(sandbox_.path().c_str(), 0755), 0);
    OptionModule reader(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS);
    ASSERT_EQ(reader.getInteger("A"), 1);
    struct stat before {};
    ASSERT_EQ(stat(sandbox_.file(pageName).c_str(), &before), 0);
    ChildProcess other([&] {
        if (!vemra_test::dropPrivileges()) {
            return 1;
        }
        const int page = open(sandbox_.file(pageName).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const bool refused = page < 0 && errno == EACCES;
        return refused && unlink(sandbox_.file(pageName).c_str()) != 0 ? 0 : 2;
    });
    EXPECT_EQ(other.wait(), 0);
    struct stat after {};
    ASSERT_EQ(stat(sandbox_.file(pageName).c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace

// Reader threads, each with its own module trusting its writers, while another process saves
// over and over: each thread sees the values in the order saved and, once the writer ended,
// its last.
TEST_F(TrustedWriters, ThreadsReadWhileAnotherProcessSaves) {
    constexpr int saves = 200;
    Signal started;
    ChildProcess writer([&] {
        OptionModule module(sandbox_.path(), 0);
        started.notify();
        for (int save = 2; save <= saves; ++save) {
            if (module.setInteger("A", save) != CFG_OK) {
                return 1;
            }
        }
        return 0;
    });
    ASSERT_TRUE(started.waitFor());
    std::vector<std::thread> readers;
    std::vector<int> backwards(4, 0);
    std::atomic<bool> writerEnded{false};
    for (size_t thread = 0; thread < backwards.size(); ++thread) {
        readers.emplace_back([&, thread] {
            OptionModule module(sandbox_.path(), CFG_OPTION_TRUSTED_WRITERS);
            int last = 0;
            for (;;) {
                const bool ended = writerEnded.load();
                const int value = module.getInteger("A");
                if (value < last) {
                    ++backwards[thread];
                }
                last = std::max(last, value);
                if (ended) {
                    backwards[thread] += value == saves ? 0 : 1000;
                    return;
                }
            }
        });
    }
    EXPECT_EQ(writer.wait(), 0);
    writerEnded = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(backwards, std::vector<int>(backwards.size(), 0));
}
