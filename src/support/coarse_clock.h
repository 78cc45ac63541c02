// The coarse monotonic clock, for checks made on every cached read.
#pragma once

#include <time.h>

#include <cstdint>

namespace Pellux::Util {

// CLOCK_MONOTONIC_COARSE, read without a system call (through the vDSO), in nanoseconds.
inline int64_t coarseMonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace Pellux::Util
