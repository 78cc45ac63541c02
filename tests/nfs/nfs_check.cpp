// The checks that run inside the NFS guest (tests/nfs/guest-init), one command each. Every
// command loads the library as a host does (dlopen of VEMRA_CONFIG_LIBRARY, or the library
// built beside this program), works on one mount of the shared directory, prints what it saw
// and exits 0 when its check held, 1 when it did not, 2 on a usage error.
//
//   hold-lock LOCKFILE READYFILE         holds a write lock on LOCKFILE until killed
//   set-while-locked DIR KEY             setValue must fail with the lock report, in time
//   set DIR KEY VALUE                    one setValue through a fresh module
//   expect DIR KEY VALUE                 a fresh module reads VALUE
//   set-loop DIR KEY COUNT               COUNT sets of 1..COUNT, each followed by a read,
//                                        each through a fresh module, all without failure
//   writer DIR KEY COUNT                 one module kept open sets 1..COUNT and reads each
//                                        value back: never an older one
//   churn DIR KEY                        one module kept open sets ever larger values
//   read-until DIR KEY STOPFILE          fresh modules read KEY until STOPFILE exists:
//                                        every read finds a value
//   fresh-reads DIR KEY DELAY... -- CMD  one module kept open reads KEY, CMD VALUE changes
//                                        it from elsewhere, and the module's read DELAY
//                                        seconds after its last one gives VALUE
//   staleness DIR KEY LIMIT -- CMD       how long a module kept open reads the old value
//                                        after CMD VALUE changed it (a measurement)
//   measure DIR KEY COUNT                NFS calls per read of a module kept open, from
//                                        /proc/self/mountstats (a measurement)
//   coarse-freshness DIR TRIALS          on a local file system with coarse file times: a
//                                        module kept open sees the last of two saves another
//                                        process made at once, and its next write keeps them
//   restored DIR KEY READYFILE GOFILE VALUE
//                                        one module kept open reads and sets KEY, makes
//                                        READYFILE and waits for GOFILE (the directory
//                                        restored elsewhere meanwhile, KEY set to VALUE):
//                                        its next read and a fresh module's give VALUE, and
//                                        it sets VALUE + 1
//   set-lost DIR KEY VALUE               setValue must fail with the report that the lock
//                                        was lost
//   set-after-lease DIR KEY VALUE        setValue tried again while refused with the lock
//                                        report, for up to a minute, until it succeeds
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/foreign_writes.h"
#include "vemra_config.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A read of a missing key gives this default: a check that sees it knows the key was not
// found.
constexpr int32_t missingMarker = -424242;
constexpr const char* lockReport = "Failed to lock configuration file";

const VemraConfigModuleV1& table() {
    static const VemraConfigModuleV1* loaded = [] {
        const char* path = std::getenv("VEMRA_CONFIG_LIBRARY");
        void* library = dlopen(path != nullptr ? path : VEMRA_CONFIG_LIBRARY, RTLD_NOW);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            std::exit(2);
        }
        void* symbol = dlsym(library, VEMRA_CONFIG_TABLE_SYMBOL);
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym: %s\n", dlerror());
            std::exit(2);
        }
        return static_cast<const VemraConfigModuleV1*>(symbol);
    }();
    return *loaded;
}

std::string& lastReport() {
    static std::string text;
    return text;
}

void keepReport(const char* message) {
    lastReport() = message;
}

// The options modules are made with: CFG_OPTION_TRUSTED_WRITERS where VEMRA_NFS_MODULE_OPTIONS
// is "trusted", else none.
uint32_t moduleOptions() {
    const char* chosen = std::getenv("VEMRA_NFS_MODULE_OPTIONS");
    return chosen != nullptr && std::strcmp(chosen, "trusted") == 0 ? CFG_OPTION_TRUSTED_WRITERS
                                                                    : 0;
}

ConfigStatus createModule(const std::string& directory, ConfigModuleHandle* handle) {
    if (moduleOptions() == 0) {
        return table().create(directory.c_str(), keepReport, handle);
    }
    table();  // loads the library, or ends the process
    const char* path = std::getenv("VEMRA_CONFIG_LIBRARY");
    void* library = dlopen(path != nullptr ? path : VEMRA_CONFIG_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    const auto* second =
        library != nullptr
            ? static_cast<const VemraConfigModuleV2*>(dlsym(library, VEMRA_CONFIG_TABLE_V2_SYMBOL))
            : nullptr;
    if (second == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        std::exit(2);
    }
    return second->createWithOptions(
        directory.c_str(), [](void*, ConfigStatus, const char* message) { keepReport(message); },
        nullptr, moduleOptions(), handle);
}

std::string statusText(ConfigStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

// A module over one directory for as long as the object lives.
class Module {
  public:
    explicit Module(const std::string& directory) {
        const ConfigStatus status = createModule(directory, &handle_);
        if (status != CFG_OK) {
            std::fprintf(stderr, "create(%s): %s %s\n", directory.c_str(),
                         statusText(status).c_str(), lastReport().c_str());
            std::exit(1);
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() { table().destroy(handle_); }

    ConfigStatus set(const std::string& path, int32_t number) {
        ConfigKey key{};
        key.path = path.c_str();
        ConfigValue value{};
        value.type = Integer;
        value.integer = number;
        lastReport().clear();
        return table().setValue(handle_, &key, &value);
    }

    // The integer at `path`: missingMarker when the key was not found (its default), or the
    // status when the read failed.
    ConfigStatus get(const std::string& path, int32_t& number) {
        ConfigKey key{};
        key.path = path.c_str();
        key.valueType = Integer;
        key.defaultInteger = missingMarker;
        ConfigValue value{};
        lastReport().clear();
        const ConfigStatus status = table().getValue(handle_, &key, &value);
        if (status == CFG_OK) {
            number = value.type == Integer ? value.integer : missingMarker;
        }
        return status;
    }

  private:
    ConfigModuleHandle handle_ = nullptr;
};

// `call` (a setValue or getValue of `module`), made again while it is refused with the lock
// report: many writers on a slow guest may wait longer than the lock time limit, and a host
// that is refused may try again. `refusals` counts the refusals.
template <class Call>
ConfigStatus callPatiently(const Call& call, int& refusals) {
    constexpr int attempts = 20;
    ConfigStatus status = CFG_OK;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        status = call();
        if (status == CFG_OK || lastReport().find(lockReport) == std::string::npos) {
            break;
        }
        ++refusals;
    }
    return status;
}

ConfigStatus setPatiently(Module& module, const std::string& path, int32_t number, int& refusals) {
    return callPatiently([&] { return module.set(path, number); }, refusals);
}

ConfigStatus getPatiently(Module& module, const std::string& path, int32_t& number, int& refusals) {
    return callPatiently([&] { return module.get(path, number); }, refusals);
}

int toInteger(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `command` with `value` appended and waits for it: true when it exited with 0.
bool runWith(const std::vector<std::string>& command, int value) {
    std::vector<std::string> words = command;
    words.push_back(std::to_string(value));
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The words after "--" in argv.
std::vector<std::string> commandAfterDashes(int argc, char** argv, int& firstBefore) {
    std::vector<std::string> command;
    firstBefore = argc;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            firstBefore = i;
            command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    return command;
}

int holdLock(const char* lockFile, const char* readyFile) {
    const int descriptor = open(lockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (descriptor < 0 || fcntl(descriptor, F_OFD_SETLKW, &whole) != 0) {
        std::perror(lockFile);
        return 1;
    }
    std::ofstream(readyFile) << "held\n";
    for (;;) {
        pause();
    }
}

int setWhileLocked(const char* directory, const char* path) {
    Module module(directory);
    const Clock::time_point start = Clock::now();
    const ConfigStatus status = module.set(path, 1);
    const double seconds = secondsSince(start);
    const bool refused = status != CFG_OK && lastReport().find(lockReport) != std::string::npos;
    std::printf("setValue while another client holds the lock: %s after %.2f s, \"%s\"\n",
                statusText(status).c_str(), seconds, lastReport().c_str());
    // The lock is waited for half a second; "about a second" leaves room for a slow guest.
    return refused && seconds < 1.5 ? 0 : 1;
}

int setOnce(const char* directory, const char* path, int number) {
    Module module(directory);
    const ConfigStatus status = module.set(path, number);
    if (status != CFG_OK) {
        std::printf("set %s=%d: %s %s\n", path, number, statusText(status).c_str(),
                    lastReport().c_str());
        return 1;
    }
    return 0;
}

int expectValue(const char* directory, const char* path, int expected) {
    Module module(directory);
    int32_t number = 0;
    const ConfigStatus status = module.get(path, number);
    if (status != CFG_OK || number != expected) {
        std::printf("%s in %s: %s, %d where %d was written last %s\n", path, directory,
                    statusText(status).c_str(), number, expected, lastReport().c_str());
        return 1;
    }
    return 0;
}

int setLoop(const char* directory, const char* path, int count) {
    int failures = 0;
    int refusals = 0;
    for (int i = 1; i <= count; ++i) {
        ConfigStatus status = CFG_OK;
        {
            Module module(directory);
            status = setPatiently(module, path, i, refusals);
        }
        if (status != CFG_OK) {
            ++failures;
            std::printf("set %d: %s %s\n", i, statusText(status).c_str(), lastReport().c_str());
            continue;
        }
        Module module(directory);
        int32_t number = 0;
        status = getPatiently(module, path, number, refusals);
        if (status != CFG_OK || number == missingMarker) {
            ++failures;
            std::printf("get after set %d: %s%s %s\n", i, statusText(status).c_str(),
                        status == CFG_OK ? " (the default: not found)" : "", lastReport().c_str());
        }
    }
    std::printf(
        "set-loop %s: %d failures in %d sets and reads (%d lock refusals met and tried again)\n",
        directory, failures, count, refusals);
    return failures == 0 ? 0 : 1;
}

int writer(const char* directory, const char* path, int count) {
    Module module(directory);
    int failures = 0;
    int refusals = 0;
    for (int i = 1; i <= count; ++i) {
        ConfigStatus status = setPatiently(module, path, i, refusals);
        if (status != CFG_OK) {
            ++failures;
            std::printf("%s set %d: %s %s\n", path, i, statusText(status).c_str(),
                        lastReport().c_str());
            continue;
        }
        int32_t number = 0;
        status = getPatiently(module, path, number, refusals);
        if (status != CFG_OK || number != i) {
            ++failures;
            std::printf("%s read back after set %d: %s, %d %s\n", path, i,
                        statusText(status).c_str(), number, lastReport().c_str());
        }
    }
    std::printf("writer %s in %s: %d failures in %d sets (%d lock refusals met and tried again)\n",
                path, directory, failures, count, refusals);
    return failures == 0 ? 0 : 1;
}

int churn(const char* directory, const char* path) {
    Module module(directory);
    for (int i = 1;; ++i) {
        module.set(path, i);
    }
}

int readUntil(const char* directory, const char* path, const char* stopFile) {
    int reads = 0;
    int failures = 0;
    while (access(stopFile, F_OK) != 0) {
        Module module(directory);
        int32_t number = 0;
        const ConfigStatus status = module.get(path, number);
        ++reads;
        if (status != CFG_OK || number == missingMarker) {
            ++failures;
            std::printf("read %d: %s, %d %s\n", reads, statusText(status).c_str(), number,
                        lastReport().c_str());
        }
    }
    std::printf("read-until %s: %d failures in %d reads\n", directory, failures, reads);
    return failures == 0 && reads > 0 ? 0 : 1;
}

int freshReads(const char* directory, const char* path, const std::vector<double>& delays,
               const std::vector<std::string>& writerCommand) {
    Module module(directory);
    int32_t number = 0;
    if (module.get(path, number) != CFG_OK) {
        std::printf("first read failed: %s\n", lastReport().c_str());
        return 1;
    }
    int failures = 0;
    int written = number;
    for (double delay : delays) {
        // The last read before the change: the delay runs from here.
        module.get(path, number);
        const Clock::time_point lastRead = Clock::now();
        ++written;
        if (!runWith(writerCommand, written)) {
            std::printf("the other client's set of %d failed\n", written);
            return 1;
        }
        std::this_thread::sleep_until(lastRead + std::chrono::duration<double>(delay));
        const ConfigStatus status = module.get(path, number);
        std::printf("read %.0f s after the last: %d (%d written by the other client)\n", delay,
                    number, written);
        if (status != CFG_OK || number != written) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// What a module kept open read after another client's change: how long until it read the new
// value, and how many reads gave the old one before.
struct Staleness {
    double seconds = -1;  // negative: not read within the limit
    int staleReads = 0;
};

Staleness untilSeen(Module& module, const char* path, double limit,
                    const std::vector<std::string>& writerCommand) {
    // A module that reads a key again and again, as a host does: its reads after the first
    // parse nothing.
    int32_t number = 0;
    for (int read = 0; read < 3; ++read) {
        module.get(path, number);
    }
    const int written = number + 1;
    Staleness seen;
    if (!runWith(writerCommand, written)) {
        std::printf("the other client's set failed\n");
        return seen;
    }
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < limit) {
        if (module.get(path, number) == CFG_OK && number == written) {
            seen.seconds = secondsSince(start);
            return seen;
        }
        ++seen.staleReads;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
}

int staleness(const char* directory, const char* path, double limit,
              const std::vector<std::string>& writerCommand) {
    Module module(directory);
    // The first change recalls the read delegation that the first open may have given this
    // client; the second is seen through the file's attributes alone.
    for (const char* which : {"first", "second"}) {
        const Staleness seen = untilSeen(module, path, limit, writerCommand);
        if (seen.seconds < 0) {
            std::printf("staleness: the %s change was not read within %.0f s (%d reads)\n", which,
                        limit, seen.staleReads);
        } else {
            std::printf(
                "staleness: the %s change was read %.2f s after it was made, after %d reads of "
                "the old value\n",
                which, seen.seconds, seen.staleReads);
        }
    }
    return 0;
}

// The calls of every kind made so far on the NFS mount that holds `directory`.
std::map<std::string, long> nfsCalls(const std::string& directory) {
    std::ifstream stats("/proc/self/mountstats");
    std::map<std::string, long> calls;
    std::string line;
    bool inMount = false;
    bool inOperations = false;
    size_t longestMatch = 0;
    while (std::getline(stats, line)) {
        if (line.rfind("device ", 0) == 0) {
            inMount = false;
            inOperations = false;
            const size_t on = line.find(" mounted on ");
            const size_t with = line.find(" with fstype nfs");
            if (on != std::string::npos && with != std::string::npos) {
                const std::string mountPoint = line.substr(on + 12, with - on - 12);
                if (directory.rfind(mountPoint, 0) == 0 && mountPoint.size() >= longestMatch) {
                    longestMatch = mountPoint.size();
                    inMount = true;
                    calls.clear();
                }
            }
        } else if (inMount && line.find("per-op statistics") != std::string::npos) {
            inOperations = true;
        } else if (inMount && inOperations) {
            std::istringstream fields(line);
            std::string name;
            long count = 0;
            if (fields >> name >> count && name.back() == ':') {
                calls[name.substr(0, name.size() - 1)] = count;
            }
        }
    }
    return calls;
}

int measure(const char* directory, const char* path, int count) {
    Module module(directory);
    int32_t number = 0;
    module.get(path, number);
    const std::map<std::string, long> before = nfsCalls(directory);
    for (int i = 0; i < count; ++i) {
        module.get(path, number);
    }
    const std::map<std::string, long> after = nfsCalls(directory);
    long total = 0;
    std::string kinds;
    for (const auto& [name, calls] : after) {
        const auto earlier = before.find(name);
        const long made = calls - (earlier != before.end() ? earlier->second : 0);
        if (made > 0) {
            total += made;
            kinds += " " + name + " " + std::to_string(made);
        }
    }
    std::printf("round trips per cached read: %.2f (%d reads:%s)\n",
                static_cast<double>(total) / count, count, kinds.c_str());
    return 0;
}

// Waits up to `seconds` for `file` to exist.
bool waitForFile(const char* file, double seconds) {
    const Clock::time_point start = Clock::now();
    while (access(file, F_OK) != 0) {
        if (secondsSince(start) > seconds) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int restored(const char* directory, const char* path, const char* readyFile, const char* goFile,
             int value) {
    Module module(directory);
    int32_t before = 0;
    ConfigStatus status = module.get(path, before);
    if (status != CFG_OK || module.set(path, before) != CFG_OK) {
        std::printf("restored: the first read and set in %s: %s %s\n", directory,
                    statusText(status).c_str(), lastReport().c_str());
        return 1;
    }
    std::ofstream(readyFile) << "ready\n";
    if (!waitForFile(goFile, 120)) {
        std::printf("restored: %s never came\n", goFile);
        return 1;
    }
    int failures = 0;
    int32_t number = 0;
    status = module.get(path, number);
    std::printf(
        "restored: the module kept open reads %s: %s, %d (%d before the restore, %d "
        "set since)\n",
        path, statusText(status).c_str(), number, before, value);
    failures += status == CFG_OK && number == value ? 0 : 1;
    {
        Module fresh(directory);
        status = fresh.get(path, number);
        std::printf("restored: a fresh module reads %s: %s, %d\n", path, statusText(status).c_str(),
                    number);
        failures += status == CFG_OK && number == value ? 0 : 1;
    }
    status = module.set(path, value + 1);
    std::printf("restored: the module kept open sets %s to %d: %s %s\n", path, value + 1,
                statusText(status).c_str(), lastReport().c_str());
    failures += status == CFG_OK ? 0 : 1;
    return failures == 0 ? 0 : 1;
}

int setLost(const char* directory, const char* path, int number) {
    Module module(directory);
    const ConfigStatus status = module.set(path, number);
    std::printf("set %s=%d by the writer stopped past its lease: %s \"%s\"\n", path, number,
                statusText(status).c_str(), lastReport().c_str());
    return status != CFG_OK && lastReport().find("the lock was lost") != std::string::npos ? 0 : 1;
}

int setAfterLease(const char* directory, const char* path, int number) {
    Module module(directory);
    const Clock::time_point start = Clock::now();
    int refusals = 0;
    ConfigStatus status = CFG_OK;
    while ((status = module.set(path, number)) != CFG_OK &&
           lastReport().find(lockReport) != std::string::npos && secondsSince(start) < 60) {
        ++refusals;
    }
    std::printf("set %s=%d after %.1f s and %d lock refusals: %s %s\n", path, number,
                secondsSince(start), refusals, statusText(status).c_str(), lastReport().c_str());
    return status == CFG_OK ? 0 : 1;
}

// Freshness where a file's times come from a coarse clock (the guest kernel's tmpfs and ext4):
// in DIR, a module kept open reads the key A after another process's first save of a trial,
// that process saves two more versions of the same size at once, and the module's next read
// must give the last; then, in a second series, the module's next write of B must keep the
// other process's A. The writers: the library by rename and in place (the file has a second
// name), and foreign programs writing in place, truncating and rewriting, and renaming.
namespace coarse {

using vemra_test::sameSizeConfiguration;

enum class Kind { libraryByRename, libraryInPlace, foreignInPlace, truncating, foreignRename };

const std::vector<std::pair<Kind, const char*>> kinds = {
    {Kind::libraryByRename, "the library, saving by rename"},
    {Kind::libraryInPlace, "the library, saving in place"},
    {Kind::foreignInPlace, "a foreign writer in place"},
    {Kind::truncating, "a foreign writer truncating and rewriting"},
    {Kind::foreignRename, "a foreign writer replacing by rename"},
};

bool save(Kind kind, Module* module, const std::string& directory, int value) {
    const std::string path = directory + "/Personal.xml";
    if (kind == Kind::libraryByRename || kind == Kind::libraryInPlace) {
        return module->set("A", value) == CFG_OK;
    }
    const vemra_test::ForeignWrite how =
        kind == Kind::foreignInPlace ? vemra_test::ForeignWrite::inPlace
        : kind == Kind::truncating   ? vemra_test::ForeignWrite::truncating
                                     : vemra_test::ForeignWrite::byRename;
    return vemra_test::writeForeign(how, directory, path, sameSizeConfiguration(value, 0));
}

// One run of trials with one writer: the stale reads (`writes` false) or lost updates.
int run(const std::string& directory, Kind kind, int trials, bool writes) {
    const std::string path = directory + "/Personal.xml";
    const std::string secondName = directory + "/second-name";
    ::unlink(secondName.c_str());
    { std::ofstream(path) << sameSizeConfiguration(0, 0); }
    if (kind == Kind::libraryInPlace && ::link(path.c_str(), secondName.c_str()) != 0) {
        std::perror("link");
        return -1;
    }
    int toChild[2];
    int toParent[2];
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Its own ends only, so that it sees the end of the requests when the parent is done.
        ::close(toChild[1]);
        ::close(toParent[0]);
        Module* module = kind == Kind::libraryByRename || kind == Kind::libraryInPlace
                             ? new Module(directory)
                             : nullptr;
        int trial = 0;
        for (char request; ::read(toChild[0], &request, 1) == 1;) {
            bool done = true;
            if (request == 'a') {
                ++trial;
                done = save(kind, module, directory, trial * 10 + 1);
            } else {
                done = save(kind, module, directory, trial * 10 + 2) &&
                       save(kind, module, directory, trial * 10 + 3);
            }
            const char answer = done ? 'k' : 'f';
            if (::write(toParent[1], &answer, 1) != 1) {
                break;
            }
        }
        delete module;
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    auto ask = [&](char request) {
        char answer = 0;
        return ::write(toChild[1], &request, 1) == 1 && ::read(toParent[0], &answer, 1) == 1 &&
               answer == 'k';
    };
    int wrong = 0;
    {
        Module module(directory);
        for (int trial = 1; trial <= trials; ++trial) {
            int32_t seen = 0;
            if (!ask('a') || module.get("A", seen) != CFG_OK) {
                std::printf("trial %d could not be set up: %s\n", trial, lastReport().c_str());
                wrong = -1;
                break;
            }
            // A read of the first version that gives an older one is a stale read too.
            wrong += !writes && seen != trial * 10 + 1 ? 1 : 0;
            if (!ask('b')) {
                wrong = -1;
                break;
            }
            if (writes) {
                if (module.set("B", trial) != CFG_OK) {
                    wrong = -1;
                    break;
                }
                Module fresh(directory);
                fresh.get("A", seen);
            } else {
                module.get("A", seen);
            }
            wrong += seen != trial * 10 + 3 ? 1 : 0;
        }
    }
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(toParent[0]);
    return wrong;
}

}  // namespace coarse

// The coarse-freshness command: every writer, both series; 0 when nothing was stale or lost.
int coarseFreshness(const char* directory, int trials) {
    bool held = true;
    for (const auto& [kind, name] : coarse::kinds) {
        const int stale = coarse::run(directory, kind, trials, false);
        const int lost = coarse::run(directory, kind, trials, true);
        std::printf("%s, %s: stale reads %d of %d, lost updates %d of %d\n", directory, name, stale,
                    2 * trials, lost, trials);
        held = held && stale == 0 && lost == 0;
    }
    return held ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: nfs_check COMMAND ARGUMENTS (see the source)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    int beforeDashes = argc;
    const std::vector<std::string> other = commandAfterDashes(argc, argv, beforeDashes);
    const int arguments = beforeDashes - 2;
    char** argument = argv + 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (command == "hold-lock" && arguments == 2) {
        return holdLock(argument[0], argument[1]);
    }
    if (command == "set-while-locked" && arguments == 2) {
        return setWhileLocked(argument[0], argument[1]);
    }
    if (command == "set" && arguments == 3) {
        return setOnce(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "expect" && arguments == 3) {
        return expectValue(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "set-loop" && arguments == 3) {
        return setLoop(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "writer" && arguments == 3) {
        return writer(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "churn" && arguments == 2) {
        return churn(argument[0], argument[1]);
    }
    if (command == "read-until" && arguments == 3) {
        return readUntil(argument[0], argument[1], argument[2]);
    }
    if (command == "fresh-reads" && arguments >= 3 && !other.empty()) {
        std::vector<double> delays;
        for (int i = 2; i < arguments; ++i) {
            delays.push_back(std::strtod(argument[i], nullptr));
        }
        return freshReads(argument[0], argument[1], delays, other);
    }
    if (command == "staleness" && arguments == 3 && !other.empty()) {
        return staleness(argument[0], argument[1], std::strtod(argument[2], nullptr), other);
    }
    if (command == "measure" && arguments == 3) {
        return measure(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "coarse-freshness" && arguments == 2) {
        return coarseFreshness(argument[0], toInteger(argument[1]));
    }
    if (command == "restored" && arguments == 5) {
        return restored(argument[0], argument[1], argument[2], argument[3], toInteger(argument[4]));
    }
    if (command == "set-lost" && arguments == 3) {
        return setLost(argument[0], argument[1], toInteger(argument[2]));
    }
    if (command == "set-after-lease" && arguments == 3) {
        return setAfterLease(argument[0], argument[1], toInteger(argument[2]));
    }
    return usage();
}
