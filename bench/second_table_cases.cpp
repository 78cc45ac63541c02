// The second table's batches and watches: applyChanges of 500 changes beside the same 500
// changes made one setValue at a time, a batch of 10 at the largest file beside one setValue,
// how long after another process starts a save the watcher's descriptor turns readable, how
// long after that save returns nextChange gives the value it saved, and the watch's refresh
// beside a parse.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cases.h"
#include "cores.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int batchSize = 500;
constexpr int latencySaves = 200;
// How long a watch case waits for the value saved before it fails. The watch's own timer
// makes its descriptor readable every few seconds, so a bound on each wait alone would let a
// watch that never gives the value hold the run for ever.
constexpr auto longestWatchWait = std::chrono::seconds(120);

const VemraConfigModuleV2& secondTable() {
    return configTableV2();
}

// The key paths a batch changes: new keys of their own group, beside the file's.
std::vector<std::string> batchKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < batchSize; ++i) {
        keys.push_back("Batch" + std::to_string(i / 50) + "/Key" + std::to_string(i % 50));
    }
    return keys;
}

// A batch of `count` changes of keys of the file beside one setValue of one of them: at a
// large file, a batch costs what one save costs plus a lookup a change.
void applySmallBatch(benchmark::State& state, const SettingsFile& settings, size_t count) {
    HostModule module(settings.directory);
    std::vector<std::string> keys = batchKeys();
    keys.resize(count);
    std::vector<ConfigChange> changes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        changes[i] = ConfigChange{};
        changes[i].key = keyRecord(keys[i], Integer);
        changes[i].value.type = Integer;
        changes[i].operation = CFG_CHANGE_SET;
    }
    int32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (ConfigChange& change : changes) {
            change.value.integer = round;
        }
        if (secondTable().applyChanges(module.handle(), changes.data(), changes.size()) != CFG_OK) {
            state.SkipWithError("applyChanges failed");
            break;
        }
    }
}

void applyBatch(benchmark::State& state, const SettingsFile& settings) {
    applySmallBatch(state, settings, batchSize);
}

void setOneOfTheBatch(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    // The record points into the key text, which must outlive it.
    const std::string key = batchKeys().front();
    const ConfigKey record = keyRecord(key, Integer);
    int32_t round = 0;
    for (auto _ : state) {
        if (writeInteger(module.handle(), record, ++round) != CFG_OK) {
            state.SkipWithError("setValue failed");
            break;
        }
    }
}

void setOneByOne(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const std::vector<std::string> keys = batchKeys();
    std::vector<ConfigKey> records;
    for (const std::string& key : keys) {
        records.push_back(keyRecord(key, Integer));
    }
    int32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (const ConfigKey& record : records) {
            if (writeInteger(module.handle(), record, round) != CFG_OK) {
                state.SkipWithError("setValue failed");
                return;
            }
        }
    }
}

// Waits until `descriptor` is readable, and fails once `deadline` has passed.
void awaitReadable(int descriptor, Clock::time_point deadline, const char* what) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error(what);
        }
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready == 1) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

double microsecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

void readFully(int descriptor, void* buffer, size_t size) {
    char* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t count = read(descriptor, bytes, size);
        if (count <= 0 && errno != EINTR) {
            throw std::runtime_error("the writing process ended early");
        }
        bytes += count > 0 ? count : 0;
        size -= count > 0 ? static_cast<size_t>(count) : 0;
    }
}

// The writing process of a watch case and its pipes; a case that fails ends the process, which
// would otherwise wait for requests for ever and hold the pipes of every process forked later.
struct WritingProcess {
    int requests[2] = {-1, -1};
    int answers[2] = {-1, -1};
    pid_t pid = -1;

    ~WritingProcess() {
        for (int* end : {&requests[1], &answers[0]}) {
            if (*end >= 0) {
                close(*end);
            }
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The value the writing process saves with its `save`th save: below zero, where no other case
// writes, so that every save changes the key whatever the cases before left in the file.
int32_t latencyValue(int32_t save) {
    return -save;
}

// A child saves on request and answers with the moments it started the save and it returned
// (the monotonic clock is one for all processes); the watcher notes when its descriptor first
// turned readable, and when nextChange gave the value saved.
void watchLatency(benchmark::State& state, const SettingsFile& settings) {
    WritingProcess process;
    int* requests = process.requests;
    int* answers = process.answers;
    if (pipe(requests) != 0 || pipe(answers) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    const pid_t writer = process.pid = fork();
    if (writer == 0) {
        // Not on the watcher's core: the save and the watcher's wake-up are what is timed.
        pinToSuiteCore(1);
        close(requests[1]);
        close(answers[0]);
        HostModule module(settings.directory);
        const ConfigKey key = keyRecord(settings.writtenKey, Integer);
        char request;
        for (int32_t number = 1; read(requests[0], &request, 1) == 1; ++number) {
            Clock::time_point moments[2];
            moments[0] = Clock::now();
            writeInteger(module.handle(), key, latencyValue(number));
            moments[1] = Clock::now();
            if (write(answers[1], moments, sizeof moments) != sizeof moments) {
                break;
            }
        }
        _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    if (writer < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    HostModule module(settings.directory);
    ConfigKey watched = keyRecord(settings.writtenKey, Integer);
    ConfigWatchHandle watch = nullptr;
    int descriptor = -1;
    if (secondTable().openWatch(module.handle(), &watched, &watch) != CFG_OK ||
        secondTable().watchDescriptor(watch, &descriptor) != CFG_OK) {
        throw std::runtime_error("openWatch failed");
    }
    std::vector<double> latencies;
    std::vector<double> deliveries;
    for (auto _ : state) {
        for (int32_t save = 1; save <= latencySaves; ++save) {
            const char request = 'w';
            if (write(requests[1], &request, 1) != 1) {
                throw std::runtime_error("the writing process ended early");
            }
            const std::string saved = std::to_string(latencyValue(save));
            std::optional<Clock::time_point> readable;
            const Clock::time_point deadline = Clock::now() + longestWatchWait;
            for (bool delivered = false; !delivered;) {
                awaitReadable(descriptor, deadline, "the watch never gave the value saved");
                if (!readable) {
                    readable = Clock::now();
                }
                ConfigKeyChange change;
                while (secondTable().nextChange(watch, &change) == CFG_OK) {
                    delivered = delivered || (change.text != nullptr && change.text == saved);
                    secondTable().freeChange(watch, &change);
                }
            }
            const Clock::time_point got = Clock::now();
            Clock::time_point moments[2];
            readFully(answers[0], moments, sizeof moments);
            latencies.push_back(microsecondsBetween(moments[0], *readable));
            deliveries.push_back(microsecondsBetween(moments[1], got));
        }
    }
    // The writer ends when its requests end.
    close(requests[1]);
    requests[1] = -1;
    waitpid(writer, nullptr, 0);
    process.pid = -1;
    secondTable().closeWatch(watch);
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    std::sort(deliveries.begin(), deliveries.end());
    state.counters["delivered_median_us"] = deliveries[deliveries.size() / 2];
    state.counters["delivered_p99_us"] = deliveries[deliveries.size() * 99 / 100];
}

// The watch's refresh: another process replaced the file with its other version (half of the
// keys differ); timed from the moment the watch's descriptor is readable until nextChange gives
// the first change, which it finds by reading the file and comparing every key. Handing out
// the other changes is not timed.
void watchRefresh(benchmark::State& state, const ChangingFile& file) {
    HostModule module(file.settings.directory);
    ConfigKey watched = keyRecord("", Integer);
    ConfigWatchHandle watch = nullptr;
    int descriptor = -1;
    replaceWithVersion(file, 0);
    if (secondTable().openWatch(module.handle(), &watched, &watch) != CFG_OK ||
        secondTable().watchDescriptor(watch, &descriptor) != CFG_OK) {
        throw std::runtime_error("openWatch failed");
    }
    int turn = 0;
    for (auto _ : state) {
        turn = 1 - turn;
        replaceWithVersion(file, turn);
        const Clock::time_point deadline = Clock::now() + longestWatchWait;
        awaitReadable(descriptor, deadline, "the watch never turned readable");
        const Clock::time_point readable = Clock::now();
        const std::string expected = std::to_string(file.integerValues[turn]);
        std::optional<Clock::time_point> refreshed;
        for (bool delivered = false; !delivered;) {
            ConfigKeyChange change;
            ConfigStatus status;
            while ((status = secondTable().nextChange(watch, &change)) == CFG_OK) {
                if (!refreshed) {
                    refreshed = Clock::now();
                }
                delivered = delivered || (change.path == file.settings.integerKey &&
                                          change.text != nullptr && change.text == expected);
                secondTable().freeChange(watch, &change);
            }
            if (status != CFG_NO_MORE_CHILDREN) {
                throw std::runtime_error("nextChange failed");
            }
            if (!delivered) {
                awaitReadable(descriptor, deadline, "the watch never gave the new value");
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(*refreshed - readable).count());
    }
    secondTable().closeWatch(watch);
    replaceWithVersion(file, 0);
}

}  // namespace

void registerSecondTableCases(const Suite& suite) {
    std::vector<ChangingFile> changing = suite.changing;
    if (!suite.huge.settings.directory.empty()) {
        changing.push_back(suite.huge);
    }
    for (const ChangingFile& file : changing) {
        registerCase(sizedName("watch.refresh", "keys", file.settings.keys),
                     [file](benchmark::State& state) { watchRefresh(state, file); })
            ->UseManualTime();
    }
    // The smallest two files: 500 setValue calls rewrite the whole file 500 times.
    for (size_t size = 0; size < std::min<size_t>(2, suite.written.size()); ++size) {
        const SettingsFile& settings = suite.written[size];
        registerCase(sizedName("applyChanges.500", "keys", settings.keys),
                     [settings](benchmark::State& state) { applyBatch(state, settings); });
        registerCase(sizedName("setValue.500calls", "keys", settings.keys),
                     [settings](benchmark::State& state) { setOneByOne(state, settings); })
            ->Iterations(suite.brief ? 1 : 3);
        registerCase(sizedName("watch.latency", "keys", settings.keys),
                     [settings](benchmark::State& state) { watchLatency(state, settings); })
            ->Iterations(1);
    }
    // The largest file: a small batch beside one setValue.
    if (!suite.written.empty()) {
        const SettingsFile& settings = suite.written.back();
        registerCase(sizedName("applyChanges.10", "keys", settings.keys),
                     [settings](benchmark::State& state) { applySmallBatch(state, settings, 10); })
            ->UseRealTime();
        registerCase(sizedName("setValue.oneOfTheBatch", "keys", settings.keys),
                     [settings](benchmark::State& state) { setOneOfTheBatch(state, settings); })
            ->UseRealTime();
    }
}

}  // namespace vemra_bench
