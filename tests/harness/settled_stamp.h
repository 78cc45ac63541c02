// Waiting until a file's stamp proves it unchanged to the library.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vemra_test {

// Returns once the status-change time of the file at `path` lies well more than one tick of
// the kernel's coarse clock in the past (or after about three seconds at most), so that a
// module reading the file from now on takes its stamp for proven and never confirms it by
// the file's bytes: runs that must make the same system calls each time start alike. Where
// the file's times show whole seconds only, that takes up to three seconds.
inline void waitUntilStampSettles(const std::string& path) {
    auto nanoseconds = [](const timespec& time) {
        return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    timespec tick{};
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return;
    }
    const int64_t granularity = status.st_ctim.tv_nsec == 0 ? 2'000'000'000 : 1'000'000;
    const int64_t settled =
        nanoseconds(status.st_ctim) + granularity + 3 * nanoseconds(tick) + 1'000'000;
    for (int waited = 0; waited < 3000; ++waited) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (nanoseconds(now) > settled) {
            return;
        }
        usleep(1000);
    }
}

}  // namespace vemra_test
