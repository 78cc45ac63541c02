// Watches under load: four writer processes change keys of two files as fast as they can
// (single values, deletions, batches over both files) while two watcher processes follow the
// section through their watches. When the writers are done, every watcher, having applied
// what its watch reported, holds exactly what the files hold.
//
// VEMRA_STRESS_SECONDS sets how long the load lasts (20 seconds when unset).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/watch_helpers.h"

using namespace vemra_test;

namespace {

constexpr int writerCount = 4;
constexpr int watcherCount = 2;
constexpr int keysPerFile = 12;

int loadSeconds() {
    const char* text = std::getenv("VEMRA_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 20;
}

// The keys the writers change: Load/K* in Personal.xml, Printing/P* in Personal.Printing.xml.
std::string keyName(int index) {
    return index < keysPerFile ? "Load/K" + std::to_string(index)
                               : "Printing/P" + std::to_string(index - keysPerFile);
}

// What a fresh module reads for every key the writers touch, in the form Watch::applyTo keeps.
std::map<std::string, std::string> filesHold(const std::string& directory) {
    Module module(directory);
    std::map<std::string, std::string> state;
    for (int index = 0; index < 2 * keysPerFile; ++index) {
        const std::string key = keyName(index);
        if ((module.query(key) & KEY_EXISTS) == 0) {
            continue;
        }
        const TextRead read = readText(module.handle(), 0, key.c_str(), "(none)");
        state[key] = read.text.empty() ? "(none)" : read.text;
    }
    return state;
}

int writeUntil(const std::string& directory, std::chrono::steady_clock::time_point end,
               unsigned seed) {
    Module module(directory, nullptr);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> anyKey(0, 2 * keysPerFile - 1);
    int unexpected = 0;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const std::string key = keyName(anyKey(random));
        ConfigStatus status = CFG_OK;
        switch (random() % 4) {
            case 0:
                status = module.setInteger(key, static_cast<int>(random() % 1000));
                break;
            case 1:
                status = module.setText(key, "text " + std::to_string(round));
                break;
            case 2:
                status = module.deleteKey(key);
                break;
            default: {
                std::vector<std::string> paths;
                std::vector<std::string> texts;
                for (int i = 0; i < 4; ++i) {
                    paths.push_back(keyName(anyKey(random)));
                    texts.push_back("batch " + std::to_string(round) + "." + std::to_string(i));
                }
                std::vector<ConfigChange> changes(4);
                for (int i = 0; i < 4; ++i) {
                    changes[i].key = makeKey(paths[i].c_str());
                    changes[i].operation = i == 3 ? CFG_CHANGE_DELETE : CFG_CHANGE_SET;
                    changes[i].value.type = Text;
                    changes[i].value.text = texts[i].c_str();
                }
                status = tableV2().applyChanges(module.handle(), changes.data(), changes.size());
            }
        }
        // A lock that stayed taken past the time limit is the one failure load may cause.
        unexpected += status != CFG_OK && status != CFG_FAILED ? 1 : 0;
    }
    return unexpected == 0 ? 0 : 1;
}

}  // namespace

TEST(WatchStress, EveryWatcherEndsWithTheFilesFinalValues) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configText("<Load><K0 value=\"start\"/></Load>"));
    sandbox.write("Personal.Printing.xml", configText("<Printing/>"));
    const std::map<std::string, std::string> initial = filesHold(sandbox.path());

    std::vector<std::unique_ptr<Signal>> ready;
    std::vector<std::unique_ptr<Signal>> writersDone;
    std::vector<std::unique_ptr<ChildProcess>> watchers;
    for (int watcher = 0; watcher < watcherCount; ++watcher) {
        ready.push_back(std::make_unique<Signal>());
        writersDone.push_back(std::make_unique<Signal>());
        Signal& isReady = *ready.back();
        Signal& done = *writersDone.back();
        watchers.push_back(std::make_unique<ChildProcess>([&, initial] {
            Module module(sandbox.path(), nullptr);
            Watch watch(module.handle(), "");
            if (watch.status() != CFG_OK) {
                return 2;
            }
            // The parents of the keys exist from the start too.
            std::map<std::string, std::string> state = initial;
            state["Load"] = "(none)";
            state["Printing"] = "(none)";
            isReady.notify();
            bool writersFinished = false;
            int failures = 0;
            for (;;) {
                writersFinished = done.waitFor(0);
                ConfigStatus last = CFG_OK;
                Watch::applyTo(state, watch.drain(&last));
                failures += last != CFG_NO_MORE_CHILDREN ? 1 : 0;
                if (writersFinished) {
                    break;
                }
                becomesReadable(watch.descriptor(), 100);
            }
            // Every save of the writers is behind us: what was reported must be what is there.
            state.erase("Load");
            state.erase("Printing");
            const std::map<std::string, std::string> final = filesHold(sandbox.path());
            if (state != final) {
                for (const auto& [key, value] : final) {
                    if (state.count(key) == 0 || state[key] != value) {
                        std::printf("watcher: %s is %s in the file, %s reported\n", key.c_str(),
                                    value.c_str(),
                                    state.count(key) ? state[key].c_str() : "(missing)");
                    }
                }
                for (const auto& [key, value] : state) {
                    if (final.count(key) == 0) {
                        std::printf("watcher: %s reported as %s, not in the file\n", key.c_str(),
                                    value.c_str());
                    }
                }
                return 1;
            }
            std::printf("watcher: %zu keys as in the files, %d failed calls\n", final.size(),
                        failures);
            return 0;
        }));
    }
    for (auto& signal : ready) {
        ASSERT_TRUE(signal->waitFor(30000));
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(loadSeconds());
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int writer = 0; writer < writerCount; ++writer) {
        writers.push_back(std::make_unique<ChildProcess>(
            [&, writer] { return writeUntil(sandbox.path(), end, 1234u + writer); }));
    }
    for (auto& writer : writers) {
        EXPECT_EQ(writer->wait(), 0);
    }
    for (auto& signal : writersDone) {
        signal->notify();
    }
    for (auto& watcher : watchers) {
        EXPECT_EQ(watcher->wait(), 0);
    }
}
