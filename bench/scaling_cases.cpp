// Reads of one key of one file by several processes at once, each of which loads the library
// itself (the suite's executable started again), beside the same count of processes doing
// only the system calls of a read: a read lock, a stat and an unlock, or the test for a
// writer's lock and a stat, and beside dconf's reads of the same key. The total rate is compared
// with the count times one process's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "cases.h"
#include "cores.h"
#include "dconf_database.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char readingProcessFlag[] = "--reading-process";
constexpr char lockFileSuffix[] = ".lock";
// The counts of processes reported; fewer run on a machine with fewer cores.
constexpr int processCounts[] = {1, 8, 12};

// What one reading process does in a loop.
// getValueTrusted: getValue through a module that trusts its directory's writers.
enum class Reading { getValue, getValueTrusted, lockStat, writerTestStat, dconf };

const char* nameOf(Reading reading) {
    switch (reading) {
        case Reading::getValue:
            return "getValue";
        case Reading::getValueTrusted:
            return "getValue.trusted";
        case Reading::lockStat:
            return "lockStat";
        case Reading::writerTestStat:
            return "writerTestStat";
        case Reading::dconf:
            return "dconf";
    }
    return "";
}

bool setWholeFileLock(int descriptor, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_SETLK, &range) == 0;
}

// True when no one holds a lock that would keep a reader out.
bool noWriterHolds(int descriptor) {
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    return fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK;
}

bool writeAll(int descriptor, const void* bytes, size_t size) {
    ssize_t count;
    do {
        count = write(descriptor, bytes, size);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(size);
}

// What one reading process did: its reads (-1 when one failed), the wall-clock time they took
// and the processor time the process spent on them.
struct ReadCount {
    long reads = -1;
    double seconds = 0;
    double processorSeconds = 0;
};

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `readOnce` until `seconds` have passed; gives the count and the times taken.
template <class Read>
ReadCount readFor(double seconds, Read readOnce) {
    const double processorStart = processorSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long reads = 0;
    Clock::time_point now = start;
    while (now < end) {
        for (int batch = 0; batch < 64; ++batch) {
            if (!readOnce()) {
                return {};
            }
        }
        reads += 64;
        now = Clock::now();
    }
    return {reads, std::chrono::duration<double>(now - start).count(),
            processorSeconds() - processorStart};
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        read = ends[0];
        write = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) {
            close(read);
            read = -1;
        }
    }
    void closeWrite() {
        if (write >= 0) {
            close(write);
            write = -1;
        }
    }
};

void keepAcrossExec(int descriptor) {
    fcntl(descriptor, F_SETFD, 0);
}

// The total rate of reading processes: reads per second of wall-clock time, and reads per
// second of each process's own processor time. On a machine that other programs share, the
// second leaves out the time the processes waited for a core, and keeps what they cost each
// other (shared cache lines, kernel locks they spin on).
struct ReadRates {
    double perSecond = 0;
    double perProcessorSecond = 0;
};

// Starts `count` reading processes, lets them all begin at once, and gives the total rates.
ReadRates readTogether(Reading reading, int count, const SettingsFile& settings, double seconds) {
    Pipe ready;
    Pipe start;
    Pipe results;
    const std::string readingName = nameOf(reading);
    const std::string secondsText = std::to_string(seconds);
    std::vector<pid_t> children;
    for (int child = 0; child < count; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            // A core of its own, beside the core of this process, which waits meanwhile.
            pinToSuiteCore(child + 1);
            keepAcrossExec(ready.write);
            keepAcrossExec(start.read);
            keepAcrossExec(results.write);
            const std::string descriptors = std::to_string(ready.write) + "," +
                                            std::to_string(start.read) + "," +
                                            std::to_string(results.write);
            execl("/proc/self/exe", "vemra_bench", readingProcessFlag, readingName.c_str(),
                  settings.directory.c_str(), settings.integerKey.c_str(), secondsText.c_str(),
                  descriptors.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    ready.closeWrite();
    start.closeRead();
    results.closeWrite();
    int readyCount = 0;
    char byte;
    while (readyCount < static_cast<int>(children.size())) {
        const ssize_t got = read(ready.read, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            break;
        }
        ++readyCount;
    }
    // Every process waits for the end of this pipe, so they all begin together.
    start.closeWrite();
    std::string report;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(results.read, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        report.append(buffer, static_cast<size_t>(got));
    }
    bool allSucceeded = readyCount == count && static_cast<int>(children.size()) == count;
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        allSucceeded = allSucceeded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ReadRates rate;
    int reported = 0;
    const char* cursor = report.c_str();
    long reads = 0;
    double elapsed = 0;
    double processor = 0;
    int consumed = 0;
    while (std::sscanf(cursor, "%ld %lf %lf\n%n", &reads, &elapsed, &processor, &consumed) == 3) {
        rate.perSecond += elapsed > 0 ? static_cast<double>(reads) / elapsed : 0;
        rate.perProcessorSecond += processor > 0 ? static_cast<double>(reads) / processor : 0;
        ++reported;
        cursor += consumed;
    }
    if (!allSucceeded || reported != count) {
        throw std::runtime_error(std::string("a reading process failed (") + readingName + ")");
    }
    return rate;
}

void readingProcesses(benchmark::State& state, Reading reading, int requested,
                      const SettingsFile& settings, double seconds) {
    const int count = std::min(requested, suiteCoreCount());
    ReadRates rate;
    for (auto _ : state) {
        rate = readTogether(reading, count, settings, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["reads_per_second"] = rate.perSecond;
    state.counters["reads_per_processor_second"] = rate.perProcessorSecond;
    state.counters["processes_run"] = count;
}

}  // namespace

int runReadingProcess(int argc, char** argv) {
    if (argc != 7) {
        return 2;
    }
    const std::string reading = argv[2];
    const std::string directory = argv[3];
    const std::string keyPath = argv[4];
    const double seconds = std::atof(argv[5]);
    int readyDescriptor = -1, startDescriptor = -1, resultDescriptor = -1;
    if (std::sscanf(argv[6], "%d,%d,%d", &readyDescriptor, &startDescriptor, &resultDescriptor) !=
        3) {
        return 2;
    }
    auto waitForStart = [&] {
        const char byte = 'r';
        if (!writeAll(readyDescriptor, &byte, 1)) {
            return false;
        }
        close(readyDescriptor);
        char ignored;
        while (read(startDescriptor, &ignored, 1) < 0 && errno == EINTR) {
        }
        return true;
    };
    const std::string configPath = directory + "/" + configFileName;
    ReadCount done;
    try {
        if (reading == nameOf(Reading::getValue) || reading == nameOf(Reading::getValueTrusted)) {
            HostModule module(directory, reading == nameOf(Reading::getValueTrusted)
                                             ? CFG_OPTION_TRUSTED_WRITERS
                                             : 0);
            const ConfigKey key = keyRecord(keyPath, Integer);
            const int32_t expected = settledInteger(module.handle(), key);
            if (expected == INT32_MIN || !waitForStart()) {
                return 1;
            }
            done = readFor(seconds, [&] { return readInteger(module.handle(), key) == expected; });
        } else if (reading == nameOf(Reading::dconf)) {
            // The parent compiled the database before it started the readers.
            const DconfClient dconf(directory + "/dconf/profile");
            const std::string key = dconfKey(keyPath);
            const int32_t expected = dconf.readInteger(key);
            if (expected == INT32_MIN || !waitForStart()) {
                return 1;
            }
            done = readFor(seconds, [&] { return dconf.readInteger(key) == expected; });
        } else {
            const int lock = open((configPath + lockFileSuffix).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            struct stat status;
            if (lock < 0 || !waitForStart()) {
                return 1;
            }
            if (reading == nameOf(Reading::lockStat)) {
                done = readFor(seconds, [&] {
                    return setWholeFileLock(lock, F_RDLCK) &&
                           stat(configPath.c_str(), &status) == 0 &&
                           setWholeFileLock(lock, F_UNLCK);
                });
            } else {
                done = readFor(seconds, [&] {
                    return noWriterHolds(lock) && stat(configPath.c_str(), &status) == 0;
                });
            }
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "reading process: %s\n", failure.what());
        return 1;
    }
    if (done.reads < 0) {
        return 1;
    }
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%ld %.6f %.6f\n", done.reads, done.seconds,
                                     done.processorSeconds);
    return writeAll(resultDescriptor, line, static_cast<size_t>(length)) ? 0 : 1;
}

bool isReadingProcess(int argc, char** argv) {
    return argc > 1 && std::strcmp(argv[1], readingProcessFlag) == 0;
}

void registerScalingCases(const Suite& suite) {
    const SettingsFile settings = suite.unchanged.front();
    const double seconds = suite.brief ? 0.02 : 0.5;
    dconfProfile(settings);
    for (Reading reading : {Reading::getValue, Reading::getValueTrusted, Reading::lockStat,
                            Reading::writerTestStat, Reading::dconf}) {
        for (int count : processCounts) {
            registerCase(sizedName(std::string("processes.") + nameOf(reading), "processes", count),
                         [=](benchmark::State& state) {
                             readingProcesses(state, reading, count, settings, seconds);
                         })
                ->UseManualTime()
                ->Iterations(1);
        }
    }
}

}  // namespace vemra_bench
