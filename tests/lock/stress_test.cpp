// Load from many processes at once: writers changing their own keys in two files of one
// directory as fast as they can, readers reading and walking the same files meanwhile, each
// process through its own module. Nothing may be lost or torn, and nothing may fail except an
// operation whose lock stayed taken past the time limit; those are counted and must stay rare.
//
// The load runs once on files that saves replace and once, half as long, on files of another
// user, which saves write in place. VEMRA_STRESS_SECONDS sets how long the load lasts (20
// seconds when unset).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Signal;
using vemra_test::table;

constexpr int writerCount = 8;
constexpr int readerCount = 4;
constexpr int defaultSeconds = 20;
// Time-outs are the one failure allowed under load, and only as a small share of the work.
constexpr double largestTimeoutShare = 0.05;
// How long after the load ends a process may still take to finish its last operation.
constexpr int finishingSeconds = 120;

const char mainFile[] = "Personal.xml";
const char secondFile[] = "Personal.Second.xml";
const char lockTimeoutReport[] =
    "DLLInterface $Revision: 1.2 $ 70: Failed to lock configuration file: ";

int loadSeconds() {
    const char* text = std::getenv("VEMRA_STRESS_SECONDS");
    if (text == nullptr || *text == '\0') {
        return defaultSeconds;
    }
    const int seconds = std::atoi(text);
    return seconds > 0 ? seconds : defaultSeconds;
}

// Keys of writer `w`: a counter, a label and a scratch key that comes and goes in the main
// file, and a counter in the second file (keys beginning with "Second" choose it).
std::string counterKey(int w) {
    return "Writers/W" + std::to_string(w) + "/Counter";
}
std::string labelKey(int w) {
    return "Writers/W" + std::to_string(w) + "/Label";
}
std::string scratchKey(int w) {
    return "Writers/W" + std::to_string(w) + "/Scratch";
}
std::string secondKey(int w) {
    return "Second/W" + std::to_string(w) + "/Counter";
}
std::string labelText(int w, int n) {
    return "w" + std::to_string(w) + "-" + std::to_string(n);
}

// What a process tells the parent at its end, in one write to its pipe.
struct Tally {
    int64_t operations = 0;
    int64_t timeouts = 0;
    int64_t failures = 0;
    // Reads (getValue, queryKey, openChildren) and writes (setValue, deleteKey), and how many
    // of each ran out of time waiting for the lock.
    int64_t reads = 0;
    int64_t readTimeouts = 0;
    int64_t writes = 0;
    int64_t writeTimeouts = 0;
    // Writers: the values of their last successful writes.
    int32_t lastCounter = 0;
    int32_t lastLabel = 0;
    int32_t lastSecond = 0;
    int32_t scratchExists = 0;
    char firstFailure[400] = {};
};
static_assert(sizeof(Tally) < PIPE_BUF, "a tally must reach the parent in one piece");

// Counts one finished operation; anything but success or a lock time-out is a failure, and
// the first one is described for the parent.
class Recorder {
  public:
    explicit Recorder(Tally& tally) : tally_(tally) {}

    void begin() { ReportLog::clear(); }

    // True when the operation succeeded.
    bool finish(const char* what, const std::string& key, ConfigStatus status) {
        ++tally_.operations;
        const bool write =
            std::strcmp(what, "setValue") == 0 || std::strcmp(what, "deleteKey") == 0;
        ++(write ? tally_.writes : tally_.reads);
        if (status == CFG_OK) {
            return true;
        }
        const std::vector<std::string>& reports = ReportLog::messages();
        if (status == CFG_FAILED && reports.size() == 1 &&
            reports.front().rfind(lockTimeoutReport, 0) == 0) {
            ++tally_.timeouts;
            ++(write ? tally_.writeTimeouts : tally_.readTimeouts);
            return false;
        }
        fail(std::string(what) + " " + key + ": status " + vemra_test::statusName(status) +
             (reports.empty() ? std::string(", no report")
                              : ", report \"" + reports.front() + "\""));
        return false;
    }

    void fail(const std::string& description) {
        if (tally_.failures++ == 0) {
            std::snprintf(tally_.firstFailure, sizeof tally_.firstFailure, "%s",
                          description.c_str());
        }
    }

  private:
    Tally& tally_;
};

// getValue as an integer; false when the call failed or gave no integer.
bool readCounter(ConfigModuleHandle module, const std::string& path, Recorder& recorder,
                 int32_t& value) {
    ConfigKey key = makeKey(path.c_str(), 0, Integer);
    key.defaultInteger = -1;
    ConfigValue record{};
    record.type = Any;
    recorder.begin();
    if (!recorder.finish("getValue", path, table().getValue(module, &key, &record))) {
        return false;
    }
    if (record.type != Integer) {
        recorder.fail("getValue " + path + " gave no integer");
        return false;
    }
    value = record.integer;
    return true;
}

ConfigStatus writeInteger(ConfigModuleHandle module, const std::string& path, int value) {
    ConfigKey key = makeKey(path.c_str());
    ConfigValue record{};
    record.type = Integer;
    record.integer = value;
    return table().setValue(module, &key, &record);
}

ConfigStatus writeText(ConfigModuleHandle module, const std::string& path,
                       const std::string& value) {
    ConfigKey key = makeKey(path.c_str());
    ConfigValue record{};
    record.type = Text;
    record.text = value.c_str();
    return table().setValue(module, &key, &record);
}

void runWriter(const std::string& directory, int w, std::chrono::steady_clock::time_point end,
               Tally& tally) {
    Recorder recorder(tally);
    Module module(directory);
    if (module.handle() == nullptr) {
        recorder.fail("create failed");
        return;
    }
    const ConfigModuleHandle handle = module.handle();
    const std::string counter = counterKey(w);
    const std::string label = labelKey(w);
    const std::string scratch = scratchKey(w);
    const std::string second = secondKey(w);
    for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
        recorder.begin();
        if (recorder.finish("setValue", counter, writeInteger(handle, counter, n))) {
            tally.lastCounter = n;
        }
        if (n % 3 == 0) {
            recorder.begin();
            if (recorder.finish("setValue", second, writeInteger(handle, second, n))) {
                tally.lastSecond = n;
            }
        }
        if (n % 4 == 0) {
            recorder.begin();
            if (recorder.finish("setValue", label, writeText(handle, label, labelText(w, n)))) {
                tally.lastLabel = n;
            }
        }
        if (n % 5 == 0) {
            const bool create = tally.scratchExists == 0;
            ConfigKey key = makeKey(scratch.c_str());
            recorder.begin();
            const ConfigStatus status =
                create ? writeInteger(handle, scratch, n) : table().deleteKey(handle, &key);
            if (recorder.finish(create ? "setValue" : "deleteKey", scratch, status)) {
                tally.scratchExists = create ? 1 : 0;
            }
        }
        // Nobody else writes this key: a read must give the last value written, or the
        // module served a stale document.
        if (n % 2 == 0) {
            int32_t value = 0;
            if (readCounter(handle, counter, recorder, value) && value != tally.lastCounter) {
                recorder.fail("getValue " + counter + " gave " + std::to_string(value) +
                              " after the write of " + std::to_string(tally.lastCounter));
            }
        }
    }
}

// Walks the children of `parent` and of each child; every writer's element must be there.
void walkWriters(ConfigModuleHandle module, const std::string& parent, Recorder& recorder) {
    ConfigKey key = makeKey(parent.c_str());
    ConfigIteratorHandle iterator = nullptr;
    recorder.begin();
    if (!recorder.finish("openChildren", parent, table().openChildren(module, &key, &iterator))) {
        return;
    }
    std::set<std::string> seen;
    ConfigKey entry{};
    ConfigStatus status;
    while ((status = table().nextChild(iterator, &entry)) == CFG_OK) {
        seen.insert(entry.path);
        table().freeEntry(module, &entry);
        std::free(entry.contentText);
        entry = ConfigKey{};
        uint8_t hasChildren = 0;
        ConfigIteratorHandle children = nullptr;
        if (table().currentHasChildren(iterator, &hasChildren) != CFG_OK || hasChildren != 1 ||
            table().openCurrentChildren(iterator, &children) != CFG_OK) {
            recorder.fail("walking " + parent + ": a writer's element without children");
            continue;
        }
        int grandchildren = 0;
        while (table().nextChild(children, &entry) == CFG_OK) {
            ++grandchildren;
            table().freeEntry(module, &entry);
            std::free(entry.contentText);
            entry = ConfigKey{};
        }
        table().closeChildren(children);
        if (grandchildren == 0) {
            recorder.fail("walking " + parent + ": no child below a writer's element");
        }
    }
    table().closeChildren(iterator);
    if (status != CFG_NO_MORE_CHILDREN) {
        recorder.fail("nextChild below " + parent + ": " + vemra_test::statusName(status));
    }
    std::set<std::string> expected;
    for (int w = 0; w < writerCount; ++w) {
        expected.insert(parent + "/W" + std::to_string(w));
    }
    if (seen != expected) {
        recorder.fail("walking " + parent + " gave " + std::to_string(seen.size()) +
                      " children, not the " + std::to_string(writerCount) + " writers");
    }
}

void runReader(const std::string& directory, int r, std::chrono::steady_clock::time_point end,
               Tally& tally) {
    Recorder recorder(tally);
    Module module(directory);
    if (module.handle() == nullptr) {
        recorder.fail("create failed");
        return;
    }
    const ConfigModuleHandle handle = module.handle();
    std::mt19937 random(1000 + r);
    // Counters only grow, so a value smaller than one seen before is an old file read again.
    std::vector<int32_t> seenCounter(writerCount, 0);
    std::vector<int32_t> seenSecond(writerCount, 0);
    for (int round = 1; std::chrono::steady_clock::now() < end; ++round) {
        const int w = static_cast<int>(random() % writerCount);
        int32_t value = 0;
        if (readCounter(handle, counterKey(w), recorder, value)) {
            if (value < seenCounter[w]) {
                recorder.fail(counterKey(w) + " went back from " + std::to_string(seenCounter[w]) +
                              " to " + std::to_string(value));
            }
            seenCounter[w] = value;
        }
        if (readCounter(handle, secondKey(w), recorder, value)) {
            if (value < seenSecond[w]) {
                recorder.fail(secondKey(w) + " went back from " + std::to_string(seenSecond[w]) +
                              " to " + std::to_string(value));
            }
            seenSecond[w] = value;
        }
        if (round % 4 == 0) {
            const std::string path = counterKey(w);
            ConfigKey key = makeKey(path.c_str());
            int32_t flags = 0;
            recorder.begin();
            if (recorder.finish("queryKey", path, table().queryKey(handle, &key, &flags)) &&
                flags != (KEY_EXISTS | KEY_WRITABLE)) {
                recorder.fail("queryKey " + path + " gave " + std::to_string(flags));
            }
        }
        if (round % 8 == 0) {
            walkWriters(handle, (round / 8) % 2 == 0 ? "Writers" : "Second", recorder);
        }
    }
}

std::string initialFile(const std::string& parent, bool withLabels) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <" + parent + ">\n";
    for (int w = 0; w < writerCount; ++w) {
        text += "    <W" + std::to_string(w) + ">\n      <Counter value=\"0\"/>\n";
        if (withLabels) {
            text += "      <Label value=\"" + labelText(w, 0) + "\"/>\n";
        }
        text += "    </W" + std::to_string(w) + ">\n";
    }
    return text + "  </" + parent + ">\n</daxo_vemrakit>\n";
}

// A pipe over which one child sends its tally when it is done.
class TallyPipe {
  public:
    TallyPipe() {
        if (pipe(fds_) != 0) {
            std::abort();
        }
    }
    TallyPipe(const TallyPipe&) = delete;
    TallyPipe& operator=(const TallyPipe&) = delete;
    ~TallyPipe() {
        closeEnd(0);
        closeEnd(1);
    }

    void send(const Tally& tally) { (void)!write(fds_[1], &tally, sizeof tally); }
    void closeSendingEnd() { closeEnd(1); }
    int receivingEnd() const { return fds_[0]; }
    bool receive(Tally& tally) {
        return read(fds_[0], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally);
    }

  private:
    void closeEnd(int end) {
        if (fds_[end] >= 0) {
            close(fds_[end]);
            fds_[end] = -1;
        }
    }
    int fds_[2];
};

// Runs the load for `seconds` and checks what it left. With `inPlace` the files belong to
// another user, so that every save writes them in place instead of renaming a new file over
// them.
void runLoad(const char* name, int seconds, bool inPlace) {
    Sandbox sandbox;
    sandbox.write(mainFile, initialFile("Writers", true));
    sandbox.write(secondFile, initialFile("Second", false));
    if (inPlace) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs files of another user: run as root";
        }
        for (const char* file : {mainFile, secondFile}) {
            ASSERT_EQ(chown(sandbox.file(file).c_str(), 65534, 65534), 0);
        }
    }
    table();

    // All processes are forked before anything else happens, and start together.
    constexpr int processCount = writerCount + readerCount;
    Signal start;
    std::vector<std::unique_ptr<TallyPipe>> pipes;
    std::vector<std::unique_ptr<ChildProcess>> processes;
    for (int p = 0; p < processCount; ++p) {
        pipes.push_back(std::make_unique<TallyPipe>());
        processes.push_back(std::make_unique<ChildProcess>([&, p] {
            if (!start.waitFor(60000)) {
                return 2;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            Tally tally;
            if (p < writerCount) {
                runWriter(sandbox.path(), p, end, tally);
            } else {
                runReader(sandbox.path(), p - writerCount, end, tally);
            }
            pipes[p]->send(tally);
            return 0;
        }));
        // Later children must not hold it open: a process that dies unreported shows as the
        // end of its pipe.
        pipes[p]->closeSendingEnd();
    }
    const vemra_test::Stopwatch clock;
    for (int p = 0; p < processCount; ++p) {
        start.notify();
    }

    // A process that hangs (a lock never released) fails the test instead of stalling it.
    std::vector<Tally> tallies(processCount);
    std::vector<bool> reported(processCount, false);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds + finishingSeconds);
    for (int pending = processCount; pending > 0 && std::chrono::steady_clock::now() < deadline;) {
        std::vector<pollfd> waiting;
        std::vector<int> owners;
        for (int p = 0; p < processCount; ++p) {
            if (!reported[p]) {
                waiting.push_back({pipes[p]->receivingEnd(), POLLIN, 0});
                owners.push_back(p);
            }
        }
        if (poll(waiting.data(), waiting.size(), 1000) <= 0) {
            continue;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) {
                continue;
            }
            const int p = owners[i];
            reported[p] = true;
            --pending;
            EXPECT_TRUE(pipes[p]->receive(tallies[p])) << "process " << p << " ended unreported";
        }
    }
    const double elapsed = clock.seconds();
    for (int p = 0; p < processCount; ++p) {
        ASSERT_TRUE(reported[p]) << "process " << p << " did not finish in time";
        EXPECT_EQ(processes[p]->wait(), 0) << "process " << p;
    }

    int64_t operations = 0;
    int64_t timeouts = 0;
    int64_t writerOperations = 0;
    int64_t reads = 0;
    int64_t readTimeouts = 0;
    int64_t writes = 0;
    int64_t writeTimeouts = 0;
    int64_t fewestWrites = INT64_MAX;
    int64_t mostWrites = 0;
    for (int p = 0; p < processCount; ++p) {
        const Tally& tally = tallies[p];
        reads += tally.reads;
        readTimeouts += tally.readTimeouts;
        writes += tally.writes;
        writeTimeouts += tally.writeTimeouts;
        if (p < writerCount) {
            const int64_t done = tally.writes - tally.writeTimeouts;
            fewestWrites = std::min(fewestWrites, done);
            mostWrites = std::max(mostWrites, done);
        }
        EXPECT_EQ(tally.failures, 0)
            << (p < writerCount ? "writer " : "reader ") << (p < writerCount ? p : p - writerCount)
            << ": " << tally.failures << " failures, the first: " << tally.firstFailure;
        operations += tally.operations;
        timeouts += tally.timeouts;
        if (p < writerCount) {
            writerOperations += tally.operations;
            EXPECT_GT(tally.lastCounter, 0) << "writer " << p << " never got a write through";
        }
    }
    const double share = operations > 0 ? static_cast<double>(timeouts) / operations : 1.0;
    const double perSecond = operations / elapsed;
    // Fairness: the writes of the slowest writer against those of the fastest.
    const double slowestShare =
        mostWrites > 0 ? static_cast<double>(fewestWrites) / mostWrites : 0.0;
    const double writeTimeoutsPer10000 = writes > 0 ? 10000.0 * writeTimeouts / writes : 0.0;
    std::printf("stress (%s): %d processes (%d writers, %d readers) for %d s: %" PRId64
                " operations (%" PRId64 " by writers), %.0f operations/s, %" PRId64
                " lock time-outs (%.2f%%)\n",
                name, processCount, writerCount, readerCount, seconds, operations, writerOperations,
                perSecond, timeouts, 100.0 * share);
    std::printf("stress (%s): reads %" PRId64 ", failed %" PRId64 "; writes %" PRId64
                ", failed %" PRId64 " (%.2f in 10000); writes done per writer: fewest %" PRId64
                ", most %" PRId64 ", slowest/fastest %.2f\n",
                name, reads, readTimeouts, writes, writeTimeouts, writeTimeoutsPer10000,
                fewestWrites, mostWrites, slowestShare);
    std::fflush(stdout);
    testing::Test::RecordProperty("read_timeouts", std::to_string(readTimeouts));
    testing::Test::RecordProperty("write_timeouts_per_10000", std::to_string(writeTimeoutsPer10000));
    testing::Test::RecordProperty("slowest_to_fastest_writer", std::to_string(slowestShare));
    testing::Test::RecordProperty("processes", processCount);
    testing::Test::RecordProperty("seconds", seconds);
    testing::Test::RecordProperty("operations", std::to_string(operations));
    testing::Test::RecordProperty("operations_per_second", static_cast<int>(perSecond + 0.5));
    testing::Test::RecordProperty("lock_timeouts", std::to_string(timeouts));
    testing::Test::RecordProperty("lock_timeout_percent", std::to_string(100.0 * share));
    EXPECT_LT(share, largestTimeoutShare);

    // Both files are whole and hold every writer's last successful write.
    EXPECT_NE(vemra_test::parseXmlFile(sandbox.file(mainFile)), nullptr);
    EXPECT_NE(vemra_test::parseXmlFile(sandbox.file(secondFile)), nullptr);
    Module module(sandbox.path());
    for (int w = 0; w < writerCount; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w));
        const Tally& tally = tallies[w];
        EXPECT_EQ(module.getInteger(counterKey(w)), tally.lastCounter);
        EXPECT_EQ(module.getText(labelKey(w)), labelText(w, tally.lastLabel));
        EXPECT_EQ(module.getInteger(secondKey(w)), tally.lastSecond);
        EXPECT_EQ(module.query(scratchKey(w)),
                  KEY_WRITABLE | (tally.scratchExists != 0 ? KEY_EXISTS : 0));
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path())) {
        names.insert(entry.path().filename().string());
    }
    std::set<std::string> expected{mainFile, std::string(mainFile) + ".lock", secondFile,
                                   std::string(secondFile) + ".lock"};
    if ((vemra_test::moduleOptions() & CFG_OPTION_TRUSTED_WRITERS) != 0) {
        expected.insert(".vemra-generations");
    }
    EXPECT_EQ(names, expected);
    if (inPlace) {
        struct stat status;
        ASSERT_EQ(stat(sandbox.file(mainFile).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u) << "the file was replaced, not written in place";
    }
}

TEST(Stress, ProcessesWritingAndReadingTogetherLoseNothing) {
    runLoad("replacing", loadSeconds(), false);
}

// Half as long: the same load on files that every save writes in place.
TEST(Stress, ProcessesWritingInPlaceAndReadingTogetherLoseNothing) {
    runLoad("in place", std::max(1, loadSeconds() / 2), true);
}

}  // namespace
