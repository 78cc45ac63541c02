/*
 * Fills a function-local list of cores from the process's affinity mask and keeps its text form
 * beside it; counting, pinning and reporting work from these two. pinSuiteCores() has to run
 * first: until then the count reads 1 and pinToSuiteCore() gives false.
 */
#include "cores.h"

#include <sched.h>

#include <string>
#include <vector>

namespace vemra_bench {

namespace {

std::vector<int>& cores() {
    static std::vector<int> allowed;
    return allowed;
}

std::string& coreList() {
    static std::string list;
    return list;
}

// "0-3,6" for {0, 1, 2, 3, 6}.
std::string listOf(const std::vector<int>& numbers) {
    std::string list;
    // For {0, 1, 2, 3, 6} the first pass ends with last at index 3; the next starts at index 4 and
    // adds ",6".
    for (size_t first = 0; first < numbers.size();) {
        size_t last = first;
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) {
            ++last;
        }
        if (!list.empty()) {
            list.push_back(',');
        }
        list.append(std::to_string(numbers[first]));
        if (last > first) {
            list.push_back('-');
            list.append(std::to_string(numbers[last]));
        }
        first = last + 1;
    }
    return list;
}

}  // namespace

void pinSuiteCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int>& suite = cores();
    suite.clear();
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &allowed)) {
                suite.push_back(core);
            }
        }
    }
    coreList() = listOf(suite);
    // Must follow the mask's reading: the pin narrows that mask to one core.
    pinToSuiteCore(0);
}

int suiteCoreCount() {
    return cores().empty() ? 1 : static_cast<int>(cores().size());
}

bool pinToSuiteCore(int index) {
    const std::vector<int>& suite = cores();
    if (suite.empty()) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    // With cores 0, 2 and 4, index 4 wraps to 4 % 3 = 1, core 2.
    CPU_SET(suite[static_cast<size_t>(index) % suite.size()], &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

const char* suiteCoreList() {
    return coreList().c_str();
}

}  // namespace vemra_bench
