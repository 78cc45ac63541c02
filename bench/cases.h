// The benchmark cases, registered at run time over the files main generates.
//
// Every case is named "<what>/<size>:<count>" ("getValue.integer/keys:2000"); scripts/bench
// builds its table from these names. Times are wall-clock: most of what is measured waits in
// the kernel.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "settings_files.h"

namespace vemra_bench {

// A settings file that is replaced between reads by a hard link to one of two versions,
// which differ in the value of integerKey.
struct ChangingFile {
    SettingsFile settings;
    std::string versions[2];
    int integerValues[2] = {0, 0};
};

// A file whose root holds one parent with `count` children.
struct SiblingsFile {
    int count = 0;
    std::string directory;
    std::string parent;
};

// Everything the cases run on, in ascending sizes.
struct Suite {
    bool brief = false;
    // Read, never written.
    std::vector<SettingsFile> unchanged;
    // Replaced by someone other than the module between reads.
    std::vector<ChangingFile> changing;
    // Written by the module; only the small sizes are ever timed for setValue.
    std::vector<SettingsFile> written;
    // Written by another module between reads of `unchanged`.
    std::vector<SettingsFile> writtenElsewhere;
    std::vector<SiblingsFile> siblings;
    SiblingsFile children;
    // The file whose peak memory is measured.
    SettingsFile largest;
    // A file of about 50 MB replaced between reads; none (an empty directory) in a brief run.
    ChangingFile huge;
};

// Runs `body` as a benchmark; a thrown exception skips the case with its message.
template <class Body>
benchmark::internal::Benchmark* registerCase(const std::string& name, Body body) {
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [body](benchmark::State& state) {
                                            try {
                                                body(state);
                                            } catch (const std::exception& failure) {
                                                state.SkipWithError(failure.what());
                                            }
                                        })
        ->Unit(benchmark::kMicrosecond);
}

inline std::string sizedName(const std::string& what, const char* size, int count) {
    return what + "/" + size + ":" + std::to_string(count);
}

// The process that forks the children whose peak memory is measured; see memory_case.cpp.
class MemoryProbe {
  public:
    enum class Work { nothing, moduleHoldingFile, parseOnly, watchRefreshed };

    // Forks the probe; the children it forks work on `settings`.
    explicit MemoryProbe(const SettingsFile& settings);
    MemoryProbe(const MemoryProbe&) = delete;
    MemoryProbe& operator=(const MemoryProbe&) = delete;
    ~MemoryProbe();

    // The peak resident set, in KiB, of a child that did `work`. Throws std::runtime_error
    // when the child failed.
    long peakKib(Work work);

  private:
    pid_t probe_ = -1;
    int requests_ = -1;
    int answers_ = -1;
};

// Puts version `turn` of the file in place the way an editor or another host's save does: a
// new file renamed over the old one.
void replaceWithVersion(const ChangingFile& file, int turn);
// xmlReadFile of the settings file as the module parses it, timed.
void parseAlone(benchmark::State& state, const SettingsFile& settings);

void registerMemoryCase(const Suite& suite, MemoryProbe& probe);
void registerReadCases(const Suite& suite);
void registerPeerCases(const Suite& suite);
void registerDconfCases(const Suite& suite);
void registerChangeCases(const Suite& suite);
void registerSecondTableCases(const Suite& suite);
void registerBindingCases(const Suite& suite);
void registerLookupCases(const Suite& suite);
void registerScalingCases(const Suite& suite);
// A hand edit seen by a module that trusts its writers, on a copy in `directory` of the
// smallest changing file.
void registerHandEditCases(const Suite& suite, const std::string& directory);
// The key set of the GSettings schemas installed here, written into `directory`.
void registerKeySetCases(const std::string& directory);

// The body of a reading process that the scaling cases start (vemra_bench --reading-process
// ...); gives the process's exit status.
int runReadingProcess(int argc, char** argv);
bool isReadingProcess(int argc, char** argv);

}  // namespace vemra_bench
