// A hand edit seen by a module that trusts its directory's writers: the file is replaced the
// way an editor replaces it (a new file renamed over it), which moves no counter of the
// generation page, while the module reads over and over. The module promises that a read
// beginning 20 ms and one tick of the coarse clock after it last looked at the file sees the
// change: timed from the rename's return to the beginning of the read that gave the new value.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The promised bound: how long after the module last looked at the file a read sees a change
// that moved no counter, without the coarse clock's tick.
constexpr double trustedBoundMicroseconds = 20000;
// How long one edit may take to be seen before the case fails.
constexpr auto longestWait = std::chrono::seconds(10);

double coarseTickMicroseconds() {
    timespec resolution{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    return static_cast<double>(resolution.tv_sec) * 1e6 +
           static_cast<double>(resolution.tv_nsec) * 1e-3;
}

// A copy of `file` in `directory`: the same two versions, the first in place.
ChangingFile copyChangingFile(const ChangingFile& file, const std::string& directory) {
    ChangingFile copy = file;
    copy.settings.directory = directory;
    copy.settings.xmlPath = directory + "/" + configFileName;
    copy.settings.iniPath.clear();
    for (int turn = 0; turn < 2; ++turn) {
        copy.versions[turn] = directory + "/version-" + std::to_string(turn);
        std::filesystem::copy_file(file.versions[turn], copy.versions[turn]);
    }
    if (link(copy.versions[0].c_str(), copy.settings.xmlPath.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "link");
    }
    return copy;
}

void handEditSeen(benchmark::State& state, const ChangingFile& file) {
    HostModule module(file.settings.directory, CFG_OPTION_TRUSTED_WRITERS);
    const ConfigKey key = keyRecord(file.settings.integerKey, Integer);
    replaceWithVersion(file, 0);
    if (settledInteger(module.handle(), key) != file.integerValues[0]) {
        throw std::runtime_error("Unexpected value of " + file.settings.integerKey);
    }
    std::vector<double> latencies;
    int turn = 0;
    for (auto _ : state) {
        turn = 1 - turn;
        replaceWithVersion(file, turn);
        const Clock::time_point edited = Clock::now();
        const Clock::time_point deadline = edited + longestWait;
        // The promise is of the read that begins that late: timed to the beginning of the read
        // that gave the new value.
        Clock::time_point began;
        int32_t value;
        do {
            began = Clock::now();
            if (began > deadline) {
                throw std::runtime_error("the hand edit was never seen");
            }
            value = readInteger(module.handle(), key);
        } while (value != file.integerValues[turn]);
        const double latency = std::chrono::duration<double>(began - edited).count();
        state.SetIterationTime(latency);
        latencies.push_back(latency * 1e6);
    }
    replaceWithVersion(file, 0);
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["longest_us"] = latencies.back();
    state.counters["bound_us"] = trustedBoundMicroseconds + coarseTickMicroseconds();
}

}  // namespace

void registerHandEditCases(const Suite& suite, const std::string& directory) {
    if (suite.changing.empty()) {
        return;
    }
    const ChangingFile file = copyChangingFile(suite.changing.front(), directory);
    registerCase(sizedName("handEdit.trusted", "keys", file.settings.keys),
                 [file](benchmark::State& state) { handEditSeen(state, file); })
        ->UseManualTime()
        ->Iterations(suite.brief ? 3 : 100);
}

}  // namespace vemra_bench
