// Reads of a file that did not change since the module parsed it, beside the system calls
// such a read cannot avoid: its lock and the check that the file is still the one parsed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

// Each case is a function that does its setup before the `for (auto _ : state)` loop, so that only
// the loop body is timed. The reading cases load a module, check one read against the value the
// file should hold, then repeat that read; the floor cases repeat the bare system calls on the
// lock file beside the configuration file. `registerReadCases` binds these functions to the files
// of the suite through lambdas that carry their own copies of the file descriptions.
constexpr char lockFileSuffix[] = ".lock";

// One open-file-description lock over the whole file, as a reader of the library takes it.
bool setWholeFileLock(int descriptor, short type) {
    // Zeroing also clears `l_pid`, which must be 0 for the open-file-description lock commands.
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // A length of 0 reaches to the end of the file however large it grows, so an empty lock file
    // can be locked too.
    range.l_len = 0;
    // This command does not wait: a conflicting lock gives false at once, and the case stops with
    // an error instead of timing the wait.
    return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
}

int openLockFile(const std::string& path) {
    // `O_RDWR` includes the read access a read lock needs, and `O_NOFOLLOW` makes the open fail
    // when the last part of the path is a symbolic link.
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Lock, check the configuration file's status, unlock: what every read must do.
bool lockedStatusCheck(int lockDescriptor, const std::string& configPath) {
    struct stat status;
    // The order matters, and a failed `stat` skips the unlock; both callers then leave their loop
    // and close the descriptor, which drops the lock.
    return setWholeFileLock(lockDescriptor, F_RDLCK) && stat(configPath.c_str(), &status) == 0 &&
           setWholeFileLock(lockDescriptor, F_UNLCK);
}

void requireValue(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("Unexpected result of " + what);
    }
}

// `options` of the module: 0, or CFG_OPTION_TRUSTED_WRITERS for the rows of a module that
// trusts its directory's writers.
void getValueInteger(benchmark::State& state, const SettingsFile& settings, uint32_t options) {
    HostModule module(settings.directory, options);
    // The record points into the key's text, so `settings` must outlive it.
    const ConfigKey key = keyRecord(settings.integerKey, Integer);
    // Every timed read finds the file unchanged since it was parsed.
    requireValue(settledInteger(module.handle(), key) == settings.integerValue,
                 settings.integerKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), key));
    }
}

void getValueText(benchmark::State& state, const SettingsFile& settings, uint32_t options) {
    HostModule module(settings.directory, options);
    const ConfigKey key = keyRecord(settings.textKey, Text);
    requireValue(settledText(module.handle(), key) == settings.textValue, settings.textKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readTextLength(module.handle(), key));
    }
}

void floorOpeningLockFile(benchmark::State& state, const SettingsFile& settings) {
    const std::string lockPath = settings.xmlPath + lockFileSuffix;
    for (auto _ : state) {
        const int descriptor = openLockFile(lockPath);
        const bool done = descriptor >= 0 && lockedStatusCheck(descriptor, settings.xmlPath);
        if (descriptor >= 0) {
            close(descriptor);
        }
        // Tested after the close, so a failed round leaves no descriptor open.
        if (!done) {
            state.SkipWithError("lock floor failed");
            break;
        }
    }
}

// One descriptor serves all rounds, so the difference from `floorOpeningLockFile` is the cost of
// an open and a close per read.
void floorKeepingLockFile(benchmark::State& state, const SettingsFile& settings) {
    const int descriptor = openLockFile(settings.xmlPath + lockFileSuffix);
    if (descriptor < 0) {
        state.SkipWithError("cannot open the lock file");
        return;
    }
    for (auto _ : state) {
        if (!lockedStatusCheck(descriptor, settings.xmlPath)) {
            state.SkipWithError("lock floor failed");
            break;
        }
    }
    close(descriptor);
}

void findSibling(benchmark::State& state, const SiblingsFile& siblings, int index) {
    HostModule module(siblings.directory);
    // Kept in a variable of its own because `key` points into it during the whole loop.
    const std::string path = siblingKey(siblings.parent, index);
    const ConfigKey key = keyRecord(path, Integer);
    // Each sibling is expected to hold its own index, so looking up sibling 7 must give 7.
    requireValue(settledInteger(module.handle(), key) == index, path);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), key));
    }
}

void walkChildren(benchmark::State& state, const SiblingsFile& children) {
    const VemraConfigModuleV1& config = configTable();
    HostModule module(children.directory);
    const ConfigKey parent = keyRecord(children.parent, Any);
    for (auto _ : state) {
        ConfigIteratorHandle iterator = nullptr;
        if (config.openChildren(module.handle(), &parent, &iterator) != CFG_OK) {
            state.SkipWithError("openChildren failed");
            break;
        }
        int walked = 0;
        ConfigKey entry{};
        // Any status but `CFG_OK` ends the walk, an error as well as the end; the count check
        // below tells a short walk from a full one.
        while (config.nextChild(iterator, &entry) == CFG_OK) {
            std::free(entry.contentText);
            // Cleared so that `freeEntry` is not handed a pointer already freed.
            entry.contentText = nullptr;
            config.freeEntry(module.handle(), &entry);
            ++walked;
        }
        // Closed before the count is checked, so the early exit leaves no iterator open.
        config.closeChildren(iterator);
        if (walked != children.count) {
            state.SkipWithError("the walk missed children");
            break;
        }
    }
    // Turns the time of whole walks into a rate per child: 3 walks of 100 children count as 300
    // items.
    state.SetItemsProcessed(state.iterations() * children.count);
}

}  // namespace

void registerReadCases(const Suite& suite) {
    for (const SettingsFile& settings : suite.unchanged) {
        // Holding `settings` by reference is enough here, since the name is built at once; the
        // case lambdas below copy it because they run later.
        auto sized = [&settings](const std::string& what) {
            return sizedName(what, "keys", settings.keys);
        };
        for (const auto& [prefix, options] :
             {std::pair<std::string, uint32_t>{"getValue.", 0},
              std::pair<std::string, uint32_t>{"getValue.trusted.", CFG_OPTION_TRUSTED_WRITERS}}) {
            // `options = options` makes a copy, as a structured binding cannot be captured by its
            // plain name before C++20.
            registerCase(sized(prefix + "integer"), [settings,
                                                     options = options](benchmark::State& state) {
                getValueInteger(state, settings, options);
            })->UseRealTime();
            registerCase(sized(prefix + "text"), [settings,
                                                  options = options](benchmark::State& state) {
                getValueText(state, settings, options);
            })->UseRealTime();
        }
        registerCase(sized("floor.openLockStat"), [settings](benchmark::State& state) {
            floorOpeningLockFile(state, settings);
        })->UseRealTime();
        registerCase(sized("floor.keptLockStat"), [settings](benchmark::State& state) {
            floorKeepingLockFile(state, settings);
        })->UseRealTime();
    }
    for (const SiblingsFile& siblings : suite.siblings) {
        // With 100 siblings the indexes are 0, 50 and 99; with one sibling all three are 0.
        const std::pair<const char*, int> positions[] = {{"lookup.first", 0},
                                                         {"lookup.middle", siblings.count / 2},
                                                         {"lookup.last", siblings.count - 1}};
        for (const auto& [what, index] : positions) {
            registerCase(sizedName(what, "siblings", siblings.count), [siblings, index = index](
                                                                          benchmark::State& state) {
                findSibling(state, siblings, index);
            })->UseRealTime();
        }
    }
    // A local copy, because a lambda can capture a variable by name but not a member such as
    // `suite.children`.
    const SiblingsFile children = suite.children;
    registerCase(sizedName("walk.nextChild", "children", children.count),
                 [children](benchmark::State& state) { walkChildren(state, children); })
        ->UseRealTime();
}

}  // namespace vemra_bench
