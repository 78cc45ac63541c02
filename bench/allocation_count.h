// Counts the heap allocations this process makes, the loaded library's included: malloc,
// calloc and realloc are replaced here for the whole benchmark executable and forward to the
// C library's own.
#pragma once

namespace vemra_bench {

// Counts from zero until allocationsCounted(); not for use from several threads at once.
void startCountingAllocations();
long allocationsCounted();

}  // namespace vemra_bench
