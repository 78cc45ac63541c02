// The peak resident memory of a process whose module holds a large file, beside one that
// only parses it, and one whose watch over the file's section read it again after another
// process saved it. The module has read twice, so it holds whatever it keeps for a host that
// reads often.
//
// A forked child starts with its parent's resident pages, and the peak the kernel reports
// survives even an exec. So every measuring child comes from the probe: a process forked
// before the first benchmark, which never does any work of its own and stays as small as the
// suite was then, however large the benchmarks make this process and in whatever order they
// run.
#include <libxml/parser.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

constexpr int parseOptions =
    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

bool readFully(int descriptor, void* buffer, size_t size) {
    ssize_t count;
    do {
        count = read(descriptor, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(size);
}

bool writeFully(int descriptor, const void* buffer, size_t size) {
    ssize_t count;
    do {
        count = write(descriptor, buffer, size);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(size);
}

// A watch over the whole section reads the file; the file is replaced by a copy of itself,
// as a save by rename replaces it, and the watch reads it again.
bool watchRefreshed(const SettingsFile& settings) {
    HostModule module(settings.directory);
    ConfigKey whole = keyRecord("", Integer);
    ConfigWatchHandle watch = nullptr;
    int descriptor = -1;
    if (configTableV2().openWatch(module.handle(), &whole, &watch) != CFG_OK ||
        configTableV2().watchDescriptor(watch, &descriptor) != CFG_OK) {
        return false;
    }
    const std::string copy = settings.xmlPath + ".copy";
    std::error_code failure;
    std::filesystem::copy_file(settings.xmlPath, copy,
                               std::filesystem::copy_options::overwrite_existing, failure);
    pollfd entry{descriptor, POLLIN, 0};
    const bool replaced = !failure && rename(copy.c_str(), settings.xmlPath.c_str()) == 0 &&
                          poll(&entry, 1, 60000) == 1;
    ConfigKeyChange change;
    ConfigStatus last;
    while ((last = configTableV2().nextChange(watch, &change)) == CFG_OK) {
        configTableV2().freeChange(watch, &change);
    }
    configTableV2().closeWatch(watch);
    return replaced && last == CFG_NO_MORE_CHILDREN;
}

bool doWork(MemoryProbe::Work work, const SettingsFile& settings) {
    switch (work) {
        case MemoryProbe::Work::nothing:
            return true;
        case MemoryProbe::Work::moduleHoldingFile: {
            HostModule module(settings.directory);
            const ConfigKey key = keyRecord(settings.integerKey, Integer);
            return settledInteger(module.handle(), key) == settings.integerValue;
        }
        case MemoryProbe::Work::watchRefreshed:
            return watchRefreshed(settings);
        case MemoryProbe::Work::parseOnly: {
            xmlDoc* document = xmlReadFile(settings.xmlPath.c_str(), nullptr, parseOptions);
            const bool parsed = document != nullptr;
            xmlFreeDoc(document);
            return parsed;
        }
    }
    return false;
}

// Does `work` in a child and gives the child's peak resident set in KiB (a high-water mark,
// so what the work frees at its end still counts), or -1 when the work failed.
long peakKibOfChild(MemoryProbe::Work work, const SettingsFile& settings) {
    int channel[2];
    if (pipe(channel) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        long peak = -1;
        try {
            if (doWork(work, settings)) {
                struct rusage usage;
                getrusage(RUSAGE_SELF, &usage);
                peak = usage.ru_maxrss;
            }
        } catch (...) {
        }
        writeFully(channel[1], &peak, sizeof peak);
        _exit(0);
    }
    close(channel[1]);
    long peak = -1;
    if (child < 0 || !readFully(channel[0], &peak, sizeof peak)) {
        peak = -1;
    }
    close(channel[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return peak;
}

[[noreturn]] void serveRequests(int requests, int answers, const SettingsFile& settings) {
    MemoryProbe::Work work;
    while (readFully(requests, &work, sizeof work)) {
        const long peak = peakKibOfChild(work, settings);
        if (!writeFully(answers, &peak, sizeof peak)) {
            break;
        }
    }
    _exit(0);
}

void peakMemory(benchmark::State& state, MemoryProbe& probe) {
    long baseline = 0;
    long moduleHolding = 0;
    long parseOnly = 0;
    long watchRefreshed = 0;
    for (auto _ : state) {
        baseline = probe.peakKib(MemoryProbe::Work::nothing);
        moduleHolding = probe.peakKib(MemoryProbe::Work::moduleHoldingFile);
        parseOnly = probe.peakKib(MemoryProbe::Work::parseOnly);
        watchRefreshed = probe.peakKib(MemoryProbe::Work::watchRefreshed);
    }
    state.counters["baseline_kib"] = static_cast<double>(baseline);
    state.counters["module_kib"] = static_cast<double>(moduleHolding);
    state.counters["parse_only_kib"] = static_cast<double>(parseOnly);
    state.counters["watch_kib"] = static_cast<double>(watchRefreshed);
}

}  // namespace

MemoryProbe::MemoryProbe(const SettingsFile& settings) {
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe(answers) != 0) {
        close(requests[0]);
        close(requests[1]);
        throw std::runtime_error("pipe failed");
    }
    probe_ = fork();
    if (probe_ == 0) {
        close(requests[1]);
        close(answers[0]);
        serveRequests(requests[0], answers[1], settings);
    }
    close(requests[0]);
    close(answers[1]);
    if (probe_ < 0) {
        close(requests[1]);
        close(answers[0]);
        throw std::runtime_error("fork failed");
    }
    requests_ = requests[1];
    answers_ = answers[0];
}

MemoryProbe::~MemoryProbe() {
    // The probe ends when its requests end.
    close(requests_);
    close(answers_);
    int status = 0;
    while (waitpid(probe_, &status, 0) < 0 && errno == EINTR) {
    }
}

long MemoryProbe::peakKib(Work work) {
    long peak = -1;
    if (!writeFully(requests_, &work, sizeof work) || !readFully(answers_, &peak, sizeof peak) ||
        peak < 0) {
        throw std::runtime_error("the memory probe failed");
    }
    return peak;
}

void registerMemoryCase(const Suite& suite, MemoryProbe& probe) {
    registerCase(sizedName("memory.peak", "keys", suite.largest.keys),
                 [&probe](benchmark::State& state) { peakMemory(state, probe); })
        ->Iterations(1)
        ->UseRealTime();
}

}  // namespace vemra_bench
