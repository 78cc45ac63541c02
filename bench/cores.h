// The cores the suite runs on. A case timed on a core of its own is not moved between cores
// in the middle of its loop, and the processes of a scaling case each get a core of their own,
// so a second run on a shared machine measures the same placement as the first.
#pragma once

namespace vemra_bench {

// Takes the cores this process may run on (all online cores, or those taskset or the cgroup
// allow) as the suite's, in ascending order, and pins this process to the first of them.
// Call it once, before any case runs; what this process forks later inherits the pin.
void pinSuiteCores();

// How many cores the suite may use; at least 1.
int suiteCoreCount();

// Pins the calling process to the suite's core at `index` (modulo their count). Gives false
// when the kernel refused; the process then runs where it ran before.
bool pinToSuiteCore(int index);

// The suite's cores as a taskset list ("1-14", "0,2,4"), for the report.
const char* suiteCoreList();

}  // namespace vemra_bench
