// Reads that the element index answers: a key the file lacks, a key held by a named value
// element, the reads right after another process replaced the file, and what a repeated read
// allocates.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "allocation_count.h"
#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

void requireValue(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("Unexpected result of " + what);
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A missing key takes its default, 0 in keyRecord.
void getValueMissing(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const ConfigKey key = keyRecord(settings.missingKey, Integer);
    // A failed read gives INT32_MIN, so 0 shows that the call succeeded and delivered the default.
    requireValue(settledInteger(module.handle(), key) == 0, settings.missingKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), key));
    }
}

void getValueNamed(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const ConfigKey key = keyRecord(settings.namedKey, Integer);
    // Checked outside the timed loop, so the comparison adds nothing to the measured reads.
    requireValue(settledInteger(module.handle(), key) == settings.namedValue, settings.namedKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), key));
    }
}

// The first read after a replace parses; the second, of another key, is the first to use
// what the module keeps for repeated reads. Both are timed, the second also on its own.
void twoReadsAfterForeignChange(benchmark::State& state, const ChangingFile& file) {
    HostModule module(file.settings.directory);
    const ConfigKey key = keyRecord(file.settings.integerKey, Integer);
    const ConfigKey other = keyRecord(file.settings.textKey, Text);
    // Version 0 must be in place on entry. One plain read makes the module hold that version
    // before the first replace.
    requireValue(readInteger(module.handle(), key) == file.integerValues[0],
                 file.settings.integerKey);
    // Starts at 1 because version 0 is already there; the turns then go 1, 0, 1, so each iteration
    // swaps in the other version.
    int turn = 1;
    double second = 0;
    for (auto _ : state) {
        replaceWithVersion(file, turn);
        // The clock starts after the replace, so the cost of swapping files stays out of the
        // reported time.
        const Clock::time_point start = Clock::now();
        const int32_t value = readInteger(module.handle(), key);
        const Clock::time_point between = Clock::now();
        const long length = readTextLength(module.handle(), other);
        // Taken before the total, so the bookkeeping that follows does not count towards the
        // second read.
        const double secondTime = secondsSince(between);
        state.SetIterationTime(secondsSince(start));
        second += secondTime;
        // The integer must be that of the version just put in place. The length must be positive,
        // which refuses both the -1 of a failed read and an empty text.
        requireValue(value == file.integerValues[turn] && length > 0, "reads after a change");
        turn = 1 - turn;
    }
    // Restores version 0, which the check at the top expects when the benchmark library calls this
    // function again with another iteration count.
    replaceWithVersion(file, 0);
    // The sum is in seconds, and kAvgIterations divides it by the iteration count: 0.002 s over
    // 100 iterations is shown as 20 microseconds.
    state.counters["second_read_us"] =
        benchmark::Counter(second * 1e6, benchmark::Counter::kAvgIterations);
}

// Heap allocations of one read, averaged over many repeated reads of the same key.
double allocationsPerRead(ConfigModuleHandle module, const ConfigKey& key, bool text) {
    constexpr int reads = 1000;
    startCountingAllocations();
    for (int read = 0; read < reads; ++read) {
        if (text) {
            benchmark::DoNotOptimize(readTextLength(module, key));
        } else {
            benchmark::DoNotOptimize(readInteger(module, key));
        }
    }
    // 2000 allocations over the 1000 reads give 2.0, while a single stray one adds only 0.001.
    return static_cast<double>(allocationsCounted()) / reads;
}

void allocationsOfCachedReads(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const ConfigKey integer = keyRecord(settings.integerKey, Integer);
    const ConfigKey text = keyRecord(settings.textKey, Text);
    const ConfigKey missing = keyRecord(settings.missingKey, Integer);
    const ConfigKey named = keyRecord(settings.namedKey, Integer);
    // Besides checking the values, this reads each key twice before counting, so what the module
    // allocates on first use is not charged to the repeated reads.
    requireValue(settledInteger(module.handle(), integer) == settings.integerValue &&
                     settledText(module.handle(), text) == settings.textValue &&
                     settledInteger(module.handle(), missing) == 0 &&
                     settledInteger(module.handle(), named) == settings.namedValue,
                 "the reads counted");
    for (auto _ : state) {
        // The counters are assigned, not added up, so a further iteration would replace these
        // numbers.
        state.counters["integer"] = allocationsPerRead(module.handle(), integer, false);
        state.counters["text"] = allocationsPerRead(module.handle(), text, true);
        state.counters["missing"] = allocationsPerRead(module.handle(), missing, false);
        state.counters["named"] = allocationsPerRead(module.handle(), named, false);
    }
}

}  // namespace

void registerLookupCases(const Suite& suite) {
    for (const SettingsFile& settings : suite.unchanged) {
        registerCase(sizedName("getValue.missing", "keys", settings.keys),
                     [settings](benchmark::State& state) { getValueMissing(state, settings); })
            ->UseRealTime();
        registerCase(sizedName("getValue.named", "keys", settings.keys),
                     [settings](benchmark::State& state) { getValueNamed(state, settings); })
            ->UseRealTime();
        // One iteration is enough, as it already makes 1000 reads of each of the four keys.
        registerCase(
            sizedName("allocations.cachedRead", "keys", settings.keys),
            [settings](benchmark::State& state) { allocationsOfCachedReads(state, settings); })
            ->Iterations(1);
    }
    // A copy, because the suite is const and the huge file may be appended for the loop below.
    std::vector<ChangingFile> changing = suite.changing;
    // A brief run leaves `huge` unfilled, so its directory is empty and its cases are not
    // registered.
    if (!suite.huge.settings.directory.empty()) {
        changing.push_back(suite.huge);
        const SettingsFile settings = suite.huge.settings;
        registerCase(sizedName("xmlReadFile", "keys", settings.keys), [settings](
                                                                          benchmark::State& state) {
            parseAlone(state, settings);
        })->UseRealTime();
    }
    for (const ChangingFile& file : changing) {
        // UseManualTime makes the benchmark library use the time given to SetIterationTime;
        // otherwise the file replacement would be measured too.
        registerCase(sizedName("getValue.twoAfterForeignChange", "keys", file.settings.keys),
                     [file](benchmark::State& state) { twoReadsAfterForeignChange(state, file); })
            ->UseManualTime();
    }
}

}  // namespace vemra_bench
