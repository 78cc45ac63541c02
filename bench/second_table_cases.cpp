// The second table's batches and watches: applyChanges of 500 changes beside the same 500
// changes made one setValue at a time, a batch of 10 at the largest file beside one setValue,
// and how long after another process starts a save the watcher's descriptor turns readable.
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
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int batchSize = 500;
constexpr int latencySaves = 200;

const VemraConfigModuleV2& secondTable() {
    static const VemraConfigModuleV2* loaded = [] {
        configTable();  // loads the library, or ends the process
        void* library = dlopen(VEMRA_CONFIG_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        void* symbol = library != nullptr ? dlsym(library, VEMRA_CONFIG_TABLE_V2_SYMBOL) : nullptr;
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym: %s\n", dlerror());
            std::exit(2);
        }
        return static_cast<const VemraConfigModuleV2*>(symbol);
    }();
    return *loaded;
}

// The key paths a batch changes: new keys of their own group, beside the file's.
std::vector<std::string> batchKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < batchSize; ++i) {
        keys.push_back("Batch" + std::to_string(i / 50) + "/Key" + std::to_string(i % 50));
    }
    return keys;
}

void applyBatch(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const std::vector<std::string> keys = batchKeys();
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

// A child saves on request and answers with the moment it started the save (the monotonic
// clock is one for all processes); the watcher notes when its descriptor turned readable.
void watchLatency(benchmark::State& state, const SettingsFile& settings) {
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    const pid_t writer = fork();
    if (writer == 0) {
        close(requests[1]);
        close(answers[0]);
        HostModule module(settings.directory);
        const ConfigKey key = keyRecord(settings.writtenKey, Integer);
        char request;
        for (int32_t number = 1; read(requests[0], &request, 1) == 1; ++number) {
            const Clock::time_point started = Clock::now();
            writeInteger(module.handle(), key, number);
            if (write(answers[1], &started, sizeof started) != sizeof started) {
                break;
            }
        }
        _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    HostModule module(settings.directory);
    ConfigKey watched = keyRecord(settings.writtenKey, Integer);
    ConfigWatchHandle watch = nullptr;
    int descriptor = -1;
    if (secondTable().openWatch(module.handle(), &watched, &watch) != CFG_OK ||
        secondTable().watchDescriptor(watch, &descriptor) != CFG_OK) {
        throw std::runtime_error("openWatch failed");
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int save = 0; save < latencySaves; ++save) {
            const char request = 'w';
            if (write(requests[1], &request, 1) != 1) {
                throw std::runtime_error("the writing process ended early");
            }
            pollfd entry{descriptor, POLLIN, 0};
            while (poll(&entry, 1, 10000) < 0 && errno == EINTR) {
            }
            const Clock::time_point readable = Clock::now();
            Clock::time_point started;
            readFully(answers[0], &started, sizeof started);
            latencies.push_back(microsecondsBetween(started, readable));
            ConfigKeyChange change;
            while (secondTable().nextChange(watch, &change) == CFG_OK) {
                secondTable().freeChange(watch, &change);
            }
        }
    }
    close(requests[1]);
    close(answers[0]);
    waitpid(writer, nullptr, 0);
    secondTable().closeWatch(watch);
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

}  // namespace

void registerSecondTableCases(const Suite& suite) {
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
