// Change watches through the second table: changes made by other processes, by hand and by the
// watching module, bursts folded into their net difference, files created, replaced and
// deleted, and the watch without inotify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/change_watch.h"
#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/watch_helpers.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

using Changes = std::vector<ReportedChange>;

// Personal.xml with Printing/{Margins/Top=20, Duplex, Paper size (named)} and Window/Width=800.
struct WatchDirectory {
    WatchDirectory() {
        sandbox.write("Personal.xml",
                      configText("<Printing><Margins><Top value=\"20\"/></Margins><Duplex/>"
                                 "<twoValuesNode name=\"Paper size\" value=\"A4\"/></Printing>"
                                 "<Window><Width value=\"800\"/></Window>"));
        sandbox.write("Shared.xml", configText("<Company value=\"Example\"/>"));
    }
    // Replaces a file as an editor would: a new file renamed over the old one.
    void replace(const std::string& name, const std::string& content) const {
        sandbox.write(name + ".new", content);
        std::filesystem::rename(sandbox.file(name + ".new"), sandbox.file(name));
    }
    Sandbox sandbox;
};

// Runs `body` with a module over `directory` in another process and waits for it.
void inAnotherProcess(const std::string& directory,
                      const std::function<void(Module& module)>& body) {
    EXPECT_EQ(ChildProcess::checking([&] {
                  Module module(directory);
                  body(module);
              }).wait(std::chrono::seconds(60)),
              0);
}

auto hasAtLeast(size_t count) {
    return [count](const Changes& changes) { return changes.size() >= count; };
}

}  // namespace

TEST(Watch, ReportsWhatAnotherProcessChangedBelowTheKey) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch watch(module.handle(), "Printing");
    ASSERT_EQ(watch.status(), CFG_OK);
    EXPECT_EQ(watch.drain(), Changes{});

    inAnotherProcess(directory.sandbox.path(), [](Module& other) {
        ASSERT_EQ(other.setInteger("Printing/Margins/Top", 25), CFG_OK);
        ASSERT_EQ(other.setText("Printing/Margins/Left", "1 < 2"), CFG_OK);
        ASSERT_EQ(other.deleteKey("Printing/Duplex"), CFG_OK);
        ASSERT_EQ(other.setInteger("Window/Width", 1024), CFG_OK);  // not below the key
        ASSERT_EQ(other.setInteger("Printing2/X", 1), CFG_OK);      // not below it either
    });
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
    EXPECT_EQ(watch.drain(),
              (Changes{removed("Printing/Duplex"), added("Printing/Margins/Left", "1 < 2"),
                       changed("Printing/Margins/Top", "25")}));
    // Drained: nothing until the next change.
    EXPECT_EQ(watch.drain(), Changes{});
    EXPECT_FALSE(becomesReadable(watch.descriptor(), 0));
}

// However many saves came in between, the host learns the difference between what it last saw
// and what the files hold now: one change a key, none for a key added and removed again.
TEST(Watch, BurstOfSavesGivesTheNetDifference) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch watch(module.handle(), "");
    ASSERT_EQ(watch.status(), CFG_OK);
    inAnotherProcess(directory.sandbox.path(), [](Module& other) {
        for (int value = 1; value <= 40; ++value) {
            ASSERT_EQ(other.setInteger("Window/Width", value), CFG_OK);
            ASSERT_EQ(other.setInteger("Window/Transient", value), CFG_OK);
            ASSERT_EQ(other.deleteKey("Window/Transient"), CFG_OK);
        }
        ASSERT_EQ(other.setInteger("Printing/Margins/Top", 30), CFG_OK);
        ASSERT_EQ(other.setInteger("Printing/Margins/Top", 20), CFG_OK);  // back as it was
    });
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
    EXPECT_EQ(watch.drain(), Changes{changed("Window/Width", "40")});
}

TEST(Watch, FollowsFilesCreatedReplacedAndDeleted) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch watch(module.handle(), "Printing");
    ASSERT_EQ(watch.status(), CFG_OK);

    // A new file of the key: its keys now come from it, and Personal.xml's no longer count.
    directory.replace("Personal.Printing.xml",
                      configText("<Printing><Margins><Top value=\"99\"/></Margins></Printing>"));
    Changes changes = watch.gatherUntil(hasAtLeast(3));
    EXPECT_EQ(changes, (Changes{removed("Printing/Duplex"), changed("Printing/Margins/Top", "99"),
                                removed("Printing/Paper size")}));

    // Personal.Printing.xml replaced by hand, without its Top.
    directory.replace("Personal.Printing.xml", configText("<Printing><Margins/></Printing>"));
    changes = watch.gatherUntil(hasAtLeast(1));
    EXPECT_EQ(changes, Changes{removed("Printing/Margins/Top")});

    // Deleted: Personal.xml's keys count again.
    std::filesystem::remove(directory.sandbox.file("Personal.Printing.xml"));
    changes = watch.gatherUntil(hasAtLeast(3));
    EXPECT_EQ(changes,
              (Changes{added("Printing/Duplex", std::nullopt), added("Printing/Margins/Top", "20"),
                       added("Printing/Paper size", "A4")}));

    // Personal.xml written in place (closed after writing).
    directory.sandbox.write("Personal.xml",
                            configText("<Printing><Duplex value=\"1\"/></Printing>"));
    changes = watch.gatherUntil(hasAtLeast(4));
    EXPECT_EQ(changes, (Changes{changed("Printing/Duplex", "1"), removed("Printing/Margins"),
                                removed("Printing/Margins/Top"), removed("Printing/Paper size")}));
}

TEST(Watch, ReportsTheModulesOwnChangesAndOutlivesIt) {
    WatchDirectory directory;
    auto module = std::make_unique<Module>(directory.sandbox.path());
    Watch watch(module->handle(), "Window");
    ASSERT_EQ(watch.status(), CFG_OK);
    ASSERT_EQ(module->setInteger("Window/Width", 640), CFG_OK);
    ConfigChange batch[2] = {};
    batch[0].key = makeKey("Window/Height");
    batch[0].value.type = Integer;
    batch[0].value.integer = 480;
    batch[0].operation = CFG_CHANGE_SET;
    batch[1].key = makeKey("Window/Title");
    batch[1].value.type = NoValue;
    batch[1].operation = CFG_CHANGE_SET;
    ASSERT_EQ(tableV2().applyChanges(module->handle(), batch, 2), CFG_OK);
    Changes changes = watch.gatherUntil(hasAtLeast(3));
    EXPECT_EQ(changes, (Changes{added("Window/Height", "480"), added("Window/Title", std::nullopt),
                                changed("Window/Width", "640")}));

    ASSERT_EQ(module->destroy(), CFG_OK);
    module.reset();
    inAnotherProcess(directory.sandbox.path(),
                     [](Module& other) { ASSERT_EQ(other.deleteKey("Window"), CFG_OK); });
    changes = watch.gatherUntil(hasAtLeast(4));
    EXPECT_EQ(changes, (Changes{removed("Window"), removed("Window/Height"),
                                removed("Window/Title"), removed("Window/Width")}));
}

TEST(Watch, AFileThatDoesNotParseKeepsWhatItHeld) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch watch(module.handle(), "Window");
    ASSERT_EQ(watch.status(), CFG_OK);
    directory.sandbox.write("Personal.xml", "<daxo_vemrakit><Window>");
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
    EXPECT_EQ(watch.drain(), Changes{});
    directory.sandbox.write("Personal.xml", configText("<Window><Width value=\"1\"/></Window>"));
    EXPECT_EQ(watch.gatherUntil(hasAtLeast(1)), Changes{changed("Window/Width", "1")});
}

// Replaces "800" (Window/Width) by "900" in the file at `path` where it lies, through a
// descriptor that stays open: the writer closes it only when `finish` comes. Gives 0 when
// written.
int overwriteInPlace(const std::string& path, Signal& written, Signal& finish, bool mapped) {
    const std::string content = readFile(path);
    const size_t offset = content.find("\"800\"");
    const int descriptor = open(path.c_str(), mapped ? O_RDWR : O_WRONLY);
    if (offset == std::string::npos || descriptor < 0) {
        return 2;
    }
    if (mapped) {
        void* mapping =
            mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (mapping == MAP_FAILED) {
            return 3;
        }
        std::memcpy(static_cast<char*>(mapping) + offset + 1, "9", 1);
        if (msync(mapping, content.size(), MS_SYNC) != 0) {
            return 4;
        }
    } else if (pwrite(descriptor, "\"900\"", 5, static_cast<off_t>(offset)) != 5) {
        return 5;
    }
    written.notify();
    return finish.waitFor(60000) ? 0 : 6;
}

// Writes that the directory's own events do not show, each made by another process while the
// watch waits: through a symbolic link to a file in another directory (saved by a module, in
// the link target's directory, or by the watching module itself), in place through another
// name of a hard-linked file, by a writer that keeps the file open, and through a shared
// mapping, which raises no event at all and is found by the stamps compared on the timer.
TEST(Watch, SeesWritesThatTheDirectoryDoesNotShow) {
    enum class Layout { plain, symbolicLink, hardLink };
    enum class Writer { otherModule, watchingModule, keptOpen, mapped };
    struct Case {
        const char* name;
        Layout layout;
        Writer writer;
    };
    for (const Case& test :
         {Case{"link, another process's module", Layout::symbolicLink, Writer::otherModule},
          Case{"link, the watching module", Layout::symbolicLink, Writer::watchingModule},
          Case{"link, written in place and kept open", Layout::symbolicLink, Writer::keptOpen},
          Case{"hard link written through its other name", Layout::hardLink, Writer::keptOpen},
          Case{"kept open by its writer", Layout::plain, Writer::keptOpen},
          Case{"shared mapping", Layout::plain, Writer::mapped}}) {
        SCOPED_TRACE(test.name);
        WatchDirectory directory;
        const Sandbox& sandbox = directory.sandbox;
        // The other name, in a directory the watch knows nothing of.
        std::string path = sandbox.file("Personal.xml");
        ASSERT_EQ(mkdir(sandbox.file("elsewhere").c_str(), 0700), 0);
        if (test.layout == Layout::symbolicLink) {
            path = sandbox.file("elsewhere/Settings.xml");
            std::filesystem::rename(sandbox.file("Personal.xml"), path);
            std::filesystem::create_symlink("elsewhere/Settings.xml", sandbox.file("Personal.xml"));
        } else if (test.layout == Layout::hardLink) {
            path = sandbox.file("elsewhere/Alias.xml");
            std::filesystem::create_hard_link(sandbox.file("Personal.xml"), path);
        }
        // A stamp from long ago: a write in the kernel's clock tick that made the file would
        // leave its times as they were.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        Module module(sandbox.path());
        Watch watch(module.handle(), "Window");
        ASSERT_EQ(watch.status(), CFG_OK);
        ASSERT_EQ(watch.drain(), Changes{});

        Signal written;
        Signal finish;
        std::optional<ChildProcess> writer;
        if (test.writer == Writer::watchingModule) {
            ASSERT_EQ(module.setInteger("Window/Width", 900), CFG_OK);
        } else {
            writer.emplace([&] {
                if (test.writer == Writer::otherModule) {
                    Module other(sandbox.path(), nullptr);
                    if (other.setInteger("Window/Width", 900) != CFG_OK) {
                        return 7;
                    }
                    written.notify();
                    return 0;
                }
                return overwriteInPlace(path, written, finish, test.writer == Writer::mapped);
            });
            ASSERT_TRUE(written.waitFor());
        }
        EXPECT_EQ(watch.gatherUntil(hasAtLeast(1), 20000), Changes{changed("Window/Width", "900")});
        EXPECT_EQ(readFile(path).find("\"800\""), std::string::npos);
        finish.notify();
        if (writer) {
            EXPECT_EQ(writer->wait(), 0);
        }
    }
}

TEST(Watch, WatchesTheSharedSectionApart) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch shared(module.handle(), nullptr, 1);
    ASSERT_EQ(shared.status(), CFG_OK);
    ASSERT_EQ(module.setInteger("Window/Width", 1), CFG_OK);
    ASSERT_EQ(module.setText("Company", "Other", 1), CFG_OK);
    EXPECT_EQ(shared.gatherUntil(hasAtLeast(1)), Changes{changed("Company", "Other", 1)});
}

TEST(Watch, RefusesBadArguments) {
    WatchDirectory directory;
    ReportLog::clear();
    Module module(directory.sandbox.path());
    ConfigKey key = makeKey("Window");
    ConfigWatchHandle handle = reinterpret_cast<ConfigWatchHandle>(0x7e7e);
    EXPECT_EQ(tableV2().openWatch(nullptr, &key, &handle), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().openWatch(module.handle(), nullptr, &handle), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().openWatch(module.handle(), &key, nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(ReportLog::messages().empty());
    key.section = 5;
    EXPECT_EQ(tableV2().openWatch(module.handle(), &key, &handle), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(ReportLog::messages(),
              std::vector<std::string>{
                  boundaryReport(63, "Error with arguments: Illegal key (illegal section).")});
    EXPECT_EQ(handle, reinterpret_cast<ConfigWatchHandle>(0x7e7e));

    Watch watch(module.handle(), "Window");
    ASSERT_EQ(watch.status(), CFG_OK);
    int descriptor = -7;
    EXPECT_EQ(tableV2().watchDescriptor(nullptr, &descriptor), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().watchDescriptor(watch.handle(), nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(descriptor, -7);
    EXPECT_EQ(tableV2().watchDescriptor(watch.handle(), &descriptor), CFG_OK);
    EXPECT_EQ(descriptor, watch.descriptor());
    ConfigKeyChange change;
    std::memset(&change, 0x5a, sizeof change);
    const ConfigKeyChange before = change;
    EXPECT_EQ(tableV2().nextChange(nullptr, &change), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().nextChange(watch.handle(), nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().nextChange(watch.handle(), &change), CFG_NO_MORE_CHILDREN);
    EXPECT_EQ(std::memcmp(&change, &before, sizeof change), 0);
    EXPECT_EQ(tableV2().freeChange(nullptr, &change), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().freeChange(watch.handle(), nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().closeWatch(nullptr), CFG_INVALID_ARGUMENT);
}

// Where the timer stands in for inotify (a network file system), the descriptor turns readable
// every second and nextChange compares the files.
TEST(Watch, ComparesTheFilesAtEveryTickWithoutInotify) {
    WatchDirectory directory;
    ChangeWatch watch(directory.sandbox.path(), 0, "Window", {}, true);
    ASSERT_TRUE(watch.polls());
    // The change as the watch handed it out, its text copied while it was valid.
    std::string path;
    std::optional<std::string> text;
    int32_t kind = 0;
    const auto note = [&](const KeyChange& change) {
        path = change.path;
        text = change.text ? std::optional<std::string>(*change.text) : std::nullopt;
        kind = change.change;
    };
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
    EXPECT_FALSE(watch.nextChange(note));
    inAnotherProcess(directory.sandbox.path(), [](Module& other) {
        ASSERT_EQ(other.setInteger("Window/Width", 5), CFG_OK);
        ASSERT_EQ(other.setInteger("Printing/Duplex", 5), CFG_OK);
    });
    bool found = false;
    while (!found && becomesReadable(watch.descriptor(), 10000)) {
        found = watch.nextChange(note);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(path, "Window/Width");
    EXPECT_EQ(text, "5");
    EXPECT_EQ(kind, CFG_KEY_CHANGED);
    EXPECT_FALSE(watch.nextChange(note));
}

// A host whose kernel gives no inotify (injected: inotify_init1 fails with ENOSYS) still sees
// every change, through the timer: the descriptor ticks with nothing changed. The host is a
// program of its own, run under strace.
TEST(Watch, WorksWhereTheKernelGivesNoInotify) {
    if (system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    WatchDirectory directory;
    // LeakSanitizer cannot work under ptrace; the rest of a sanitizer build's checks still do.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    ProgramOutput host(
        {"strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=inotify_init1", "-e",
         "inject=inotify_init1:error=ENOSYS", VEMRA_FAULT_HOST, directory.sandbox.path(), "watch",
         "0", "Window"},
        {"ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"});
    // Readable with nothing changed: only the timer does that.
    ASSERT_EQ(host.nextLine(), "quiet\n");
    inAnotherProcess(directory.sandbox.path(),
                     [](Module& other) { ASSERT_EQ(other.setInteger("Window/Width", 7), CFG_OK); });
    EXPECT_EQ(host.nextLine(), "change Window/Width = 7\n");
    EXPECT_EQ(host.nextLine(), "status CFG_OK\n");
    EXPECT_EQ(host.wait(), 0);
}

// The C example host prints each change a process makes to the key it watches.
TEST(Watch, ExampleHostPrintsEachChange) {
    WatchDirectory directory;
    ProgramOutput host({VEMRA_WATCH_EXAMPLE, directory.sandbox.path(), "Window", "0", "3"});
    ASSERT_EQ(host.nextLine(), "watching Window\n");
    // One change at a time, each printed before the next is made.
    Module module(directory.sandbox.path());
    ASSERT_EQ(module.setInteger("Window/Width", 1024), CFG_OK);
    EXPECT_EQ(host.nextLine(), "changed Window/Width = 1024\n");
    ASSERT_EQ(module.setText("Window/Title", "Main"), CFG_OK);
    EXPECT_EQ(host.nextLine(), "added Window/Title = Main\n");
    ASSERT_EQ(module.setInteger("Printing/Duplex", 1), CFG_OK);  // not below the key
    ASSERT_EQ(module.deleteKey("Window/Width"), CFG_OK);
    EXPECT_EQ(host.nextLine(), "removed Window/Width\n");
    EXPECT_EQ(host.nextLine(), "(end)");
    EXPECT_EQ(host.wait(), 0);
}

// Another user's file in the section, whose lock file this user may not open, is passed over:
// the rest of the section is still watched, and nextChange does not fail.
TEST(Watch, AnotherUsersLockedFileDoesNotStopTheWatch) {
    WatchDirectory directory;
    directory.sandbox.write("Personal.Secret.xml", configText("<Secret value=\"1\"/>"));
    directory.sandbox.write("Personal.Secret.xml.lock", "");
    directory.sandbox.write("Personal.xml.lock", "");
    ASSERT_EQ(chmod(directory.sandbox.file("Personal.Secret.xml").c_str(), 0600), 0);
    ASSERT_EQ(chmod(directory.sandbox.file("Personal.Secret.xml.lock").c_str(), 0600), 0);
    ASSERT_EQ(chmod(directory.sandbox.file("Personal.xml.lock").c_str(), 0666), 0);
    table();
    Signal watching;
    Signal saved;
    ChildProcess watcher([&] {
        if (!dropPrivileges()) {
            return 2;
        }
        Module module(directory.sandbox.path(), nullptr);
        Watch watch(module.handle(), "");
        if (watch.status() != CFG_OK) {
            return 3;
        }
        watching.notify();
        if (!saved.waitFor()) {
            return 4;
        }
        ConfigStatus last = CFG_OK;
        Changes changes;
        while (changes.empty() && becomesReadable(watch.descriptor(), 10000)) {
            changes = watch.drain(&last);
            if (last != CFG_NO_MORE_CHILDREN) {
                return 5;
            }
        }
        return changes == Changes{changed("Window/Width", "1")} ? 0 : 6;
    });
    ASSERT_TRUE(watching.waitFor());
    {
        Module module(directory.sandbox.path());
        ASSERT_EQ(module.setInteger("Window/Width", 1), CFG_OK);
        ASSERT_EQ(module.setInteger("Secret", 2), CFG_OK);
    }
    saved.notify();
    EXPECT_EQ(watcher.wait(), 0);
}

// A file locked by a writer past the time limit fails nextChange with the lock's report, made
// through the report function (with its context) of the module, destroyed meanwhile; the
// descriptor turns readable again by itself, and the change comes once the lock is gone.
TEST(Watch, AFailedReadIsReportedAndTriedAgain) {
    WatchDirectory directory;
    ContextReportLog log;
    ConfigModuleHandle module = nullptr;
    ASSERT_EQ(tableV2().createWithContext(directory.sandbox.path().c_str(),
                                          ContextReportLog::report, &log, &module),
              CFG_OK);
    Watch watch(module, "Window");
    ASSERT_EQ(watch.status(), CFG_OK);
    ASSERT_EQ(tableV2().destroy(module), CFG_OK);

    directory.replace("Personal.xml", configText("<Window><Width value=\"2\"/></Window>"));
    // A writer that takes the lock and lets it go without closing its lock file (as a module
    // keeps it open) leaves no event behind.
    Signal locked;
    Signal release;
    Signal unlocked;
    Signal finish;
    ChildProcess writer([&] {
        const int descriptor =
            open(directory.sandbox.file("Personal.xml.lock").c_str(), O_RDWR | O_CREAT, 0666);
        if (descriptor < 0 || !takeRecordLock(descriptor, F_WRLCK)) {
            return 2;
        }
        locked.notify();
        if (!release.waitFor() || !takeRecordLock(descriptor, F_UNLCK)) {
            return 3;
        }
        unlocked.notify();
        return finish.waitFor(60000) ? 0 : 4;
    });
    ASSERT_TRUE(locked.waitFor());
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
    ConfigStatus last = CFG_OK;
    EXPECT_EQ(watch.drain(&last), Changes{});
    EXPECT_EQ(statusName(last), "CFG_FAILED");
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].context, &log);
    EXPECT_EQ(log.calls[0].status, CFG_FAILED);
    EXPECT_EQ(log.calls[0].message, boundaryReport(70, "Failed to lock configuration file: " +
                                                           directory.sandbox.file("Personal.xml")));
    release.notify();
    ASSERT_TRUE(unlocked.waitFor());
    // No event comes: the watch itself makes the descriptor readable again.
    EXPECT_EQ(watch.gatherUntil(hasAtLeast(1)), Changes{changed("Window/Width", "2")});
    EXPECT_EQ(log.calls.size(), 1u);
    finish.notify();
    EXPECT_EQ(writer.wait(), 0);
}

// A watch shares nothing with its module: a host may drain it on its event-loop thread while
// another thread writes through the module.
TEST(Threads, WatchDrainedOnAnotherThreadThanItsModule) {
    WatchDirectory directory;
    Module module(directory.sandbox.path());
    Watch watch(module.handle(), "Window");
    ASSERT_EQ(watch.status(), CFG_OK);
    std::atomic<bool> written{false};
    std::map<std::string, std::string> state{{"Window", "(none)"}, {"Window/Width", "800"}};
    std::thread loop([&] {
        for (;;) {
            const bool last = written.load();
            Watch::applyTo(state, watch.drain());
            if (last) {
                return;
            }
            becomesReadable(watch.descriptor(), 100);
        }
    });
    for (int value = 0; value < 100; ++value) {
        ASSERT_EQ(module.setInteger("Window/Width", value), CFG_OK);
        ASSERT_EQ(module.setInteger("Window/Height", value), CFG_OK);
    }
    ASSERT_EQ(module.deleteKey("Window/Height"), CFG_OK);
    written = true;
    loop.join();
    EXPECT_EQ(state,
              (std::map<std::string, std::string>{{"Window", "(none)"}, {"Window/Width", "99"}}));
}
