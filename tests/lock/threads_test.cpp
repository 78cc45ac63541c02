// Distinct modules on distinct threads at the same time, over distinct directories and over
// one shared directory. Every result must be what a single thread would get. (Run under
// ThreadSanitizer, a race shows at once.)
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::table;

// The same count sizes the latches, the results and the thread loops. A latch opens only after
// exactly this many arrivals, so starting fewer threads than this would leave those already
// started waiting for good.
constexpr int threadCount = 8;

// The report callback gets only a message, with nothing to say which module or thread it belongs
// to. One list per thread keeps reports apart without a lock that would itself order the threads,
// and each newly started thread begins with an empty list.
thread_local std::vector<std::string> reportsOfThisThread;

void reportOnThisThread(const char* message) {
    reportsOfThisThread.emplace_back(message);
}

// What went wrong on one thread, in its first words.
struct ThreadResult {
    int mismatches = 0;
    int lockTimeouts = 0;
    std::string firstMismatch;

    // Counts every mismatch but keeps only the first text, since later ones often follow from it.
    // It takes no lock: each thread writes only its own element, and the main thread reads after
    // the join.
    void mismatch(const std::string& what) {
        if (mismatches++ == 0) {
            firstMismatch = what;
        }
    }
};

// A failed open gives an empty list and a failing step ends the list early, so either shows up as
// a difference when the caller compares with the names it expects.
std::vector<std::string> childrenOf(const Module& module, const char* path) {
    std::vector<std::string> names;
    ConfigKey key = makeKey(path);
    ConfigIteratorHandle iterator = nullptr;
    if (table().openChildren(module.handle(), &key, &iterator) != CFG_OK) {
        return names;
    }
    ConfigKey entry = makeKey(nullptr);
    while (table().nextChild(iterator, &entry) == CFG_OK) {
        // The path is copied into a string before freeEntry, because the entry is reused for the
        // next step.
        names.emplace_back(entry.path);
        table().freeEntry(iterator, &entry);
    }
    table().closeChildren(iterator);
    return names;
}

// A few hundred reads, writes, deletes and walks of one module's own keys.
void exerciseOwnKeys(const std::string& directory, int thread, ThreadResult& result) {
    Module module(directory, reportOnThisThread);
    // Compared as a whole vector, so the order of the children counts as well as their names.
    const std::vector<std::string> printing = {"Printing/Margins", "Printing/Duplex",
                                               "Printing/Paper size"};
    for (int round = 1; round <= 200; ++round) {
        if (module.setInteger("Thread/Counter", round) != CFG_OK ||
            module.getInteger("Thread/Counter") != round) {
            result.mismatch("counter in round " + std::to_string(round));
        }
        // Text crosses the code page converter of this thread both ways.
        const std::string name =
            "Th\u00e9ma " + std::to_string(thread) + " \u20ac " + std::to_string(round);
        if (module.setText("Thread/Name", name) != CFG_OK ||
            module.getText("Thread/Name") != name) {
            result.mismatch("name in round " + std::to_string(round));
        }
        if (module.getText("Printing/Paper size") != "A4") {
            result.mismatch("named value in round " + std::to_string(round));
        }
        // Runs in 20 of the 200 rounds. The name deleted in round 10 is set again in round 11, so
        // later rounds also cover creating a key anew.
        if (round % 10 == 0) {
            if (childrenOf(module, "Printing") != printing) {
                result.mismatch("children in round " + std::to_string(round));
            }
            if (module.deleteKey("Thread/Name") != CFG_OK ||
                module.getText("Thread/Name") != "<none>") {
                result.mismatch("delete in round " + std::to_string(round));
            }
        }
    }
    // The list is not cleared between rounds, so a report from any round fails the thread even if
    // every call returned the expected result.
    if (!reportsOfThisThread.empty()) {
        result.mismatch("report: " + reportsOfThisThread.front());
    }
}

void expectNoMismatch(const std::vector<ThreadResult>& results) {
    for (int thread = 0; thread < threadCount; ++thread) {
        EXPECT_EQ(results[thread].mismatches, 0)
            << "thread " << thread << ", first: " << results[thread].firstMismatch;
    }
}

TEST(Threads, DistinctModulesRunAtOnce) {
    // Called before any thread exists, so that whatever the first call sets up is done here and
    // not by several threads at once.
    table();
    std::vector<std::unique_ptr<Sandbox>> sandboxes;
    for (int thread = 0; thread < threadCount; ++thread) {
        sandboxes.push_back(std::make_unique<Sandbox>());
        sandboxes.back()->copyFixture("process-Personal.xml", "Personal.xml");
    }
    std::vector<ThreadResult> results(threadCount);
    std::latch start(threadCount);
    {
        // The jthreads join when this scope ends, so everything they captured by reference
        // outlives them and the results are read only once they have finished.
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            // The loop variable is captured by value because it changes while the threads run.
            threads.emplace_back([&, thread] {
                start.arrive_and_wait();
                exerciseOwnKeys(sandboxes[thread]->path(), thread, results[thread]);
            });
        }
    }
    expectNoMismatch(results);
    for (int thread = 0; thread < threadCount; ++thread) {
        EXPECT_NE(vemra_test::parseXmlFile(sandboxes[thread]->file("Personal.xml")), nullptr);
    }
}

TEST(Threads, ModulesShareOneDirectoryAtOnce) {
    table();
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    for (int thread = 0; thread < threadCount; ++thread) {
        sandbox.write("Personal.T" + std::to_string(thread) + ".xml",
                      "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n");
    }
    const std::string lockReport = vemra_test::boundaryReport(
        70, "Failed to lock configuration file: " + sandbox.file("Personal.xml"));
    constexpr int rounds = 150;
    std::vector<ThreadResult> results(threadCount);
    // Distinct int elements may be written from different threads without a lock; vector<bool>
    // would not allow that.
    std::vector<int> lastShared(threadCount, 0);
    std::latch start(threadCount);
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back([&, thread] {
                ThreadResult& result = results[thread];
                start.arrive_and_wait();
                Module module(sandbox.path(), reportOnThisThread);
                // Its own file, "Personal.T<n>.xml", and its own key of the file all share.
                const std::string own = "T" + std::to_string(thread) + "/Counter";
                const std::string shared = "Common/T" + std::to_string(thread);
                for (int round = 1; round <= rounds; ++round) {
                    if (module.setInteger(own, round) != CFG_OK ||
                        module.getInteger(own) != round) {
                        result.mismatch("own file in round " + std::to_string(round));
                    }
                    // Leaves only reports of the next write, which must match the one expected
                    // report exactly.
                    reportsOfThisThread.clear();
                    const ConfigStatus status = module.setInteger(shared, round);
                    if (status == CFG_OK) {
                        // Refused rounds leave this alone: if round 149 succeeds and round 150
                        // times out, the file must still hold 149.
                        lastShared[thread] = round;
                    } else if (status == CFG_FAILED &&
                               reportsOfThisThread == std::vector<std::string>{lockReport}) {
                        ++result.lockTimeouts;
                    } else {
                        result.mismatch("shared file in round " + std::to_string(round));
                    }
                }
            });
        }
    }
    expectNoMismatch(results);

    int timeouts = 0;
    // A fresh module, made after the writers have been joined, has none of their state to answer
    // from.
    Module reader(sandbox.path());
    for (int thread = 0; thread < threadCount; ++thread) {
        timeouts += results[thread].lockTimeouts;
        EXPECT_EQ(reader.getInteger("T" + std::to_string(thread) + "/Counter"), rounds);
        EXPECT_GT(lastShared[thread], 0);
        // A thread that saved over another's newer change would leave an older number here.
        EXPECT_EQ(reader.getInteger("Common/T" + std::to_string(thread)), lastShared[thread])
            << "thread " << thread;
    }
    std::printf("lock time-outs on the shared file: %d of %d writes\n", timeouts,
                threadCount * rounds);
    // 8 threads times 150 rounds make 1200 writes, so at most 60 may time out.
    EXPECT_LE(timeouts, threadCount * rounds / 20);
    // No thread writes this key, so it shows that the concurrent saves kept the rest of the shared
    // file.
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 20);
    EXPECT_NE(vemra_test::parseXmlFile(sandbox.file("Personal.xml")), nullptr);
}

}  // namespace
