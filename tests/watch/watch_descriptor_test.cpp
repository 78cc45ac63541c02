// The watch's descriptor as a host's event loop sees it: readable while nextChange still has a
// change to hand out, and no longer readable once the last one is taken, so that a loop neither
// misses a waiting change nor spins on a descriptor with nothing behind it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/watch_helpers.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

bool readableNow(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & POLLIN) != 0;
}

// True when one of the timers behind the epoll descriptor `descriptor` has expired without
// being read: the watch's own periodic comparison made it readable, not a change.
bool timerTickPending(int descriptor) {
    std::ifstream epoll("/proc/self/fdinfo/" + std::to_string(descriptor));
    for (std::string line; std::getline(epoll, line);) {
        std::istringstream fields(line);
        std::string label;
        int registered = -1;
        if (!(fields >> label >> registered) || label != "tfd:") {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(registered));
        for (std::string entry; std::getline(info, entry);) {
            if (entry.rfind("ticks:", 0) == 0 && std::stoull(entry.substr(6)) > 0) {
                return true;
            }
        }
    }
    return false;
}

struct Observation {
    std::vector<ReportedChange> changes;
    // After each change handed out: whether the descriptor was readable.
    std::vector<bool> readableAfter;
    bool readableBefore = false;
    ConfigStatus last = CFG_OK;
    bool tickPending = false;
};

// Opens a watch, makes `keys` changes with one save each, waits for the descriptor, then takes
// the changes one by one and looks at the descriptor after each.
Observation observe(const Sandbox& sandbox, int keys) {
    Observation seen;
    Module module(sandbox.path());
    Watch watch(module.handle(), "");
    EXPECT_EQ(watch.status(), CFG_OK);
    if (watch.status() != CFG_OK) {
        return seen;
    }
    for (int key = 0; key < keys; ++key) {
        EXPECT_EQ(module.setText("Keys/K" + std::to_string(key), "v" + std::to_string(key)),
                  CFG_OK);
    }
    // The saves' events are in the queue once the saves returned.
    seen.readableBefore = becomesReadable(watch.descriptor(), 10000);
    for (;;) {
        ConfigKeyChange change{};
        seen.last = tableV2().nextChange(watch.handle(), &change);
        if (seen.last != CFG_OK) {
            break;
        }
        seen.changes.push_back(
            {change.section, change.path,
             change.text != nullptr ? std::optional<std::string>(change.text) : std::nullopt,
             change.change});
        tableV2().freeChange(watch.handle(), &change);
        seen.readableAfter.push_back(readableNow(watch.descriptor()));
        if (seen.readableAfter.size() == static_cast<size_t>(keys)) {
            seen.tickPending = timerTickPending(watch.descriptor());
        }
        if (seen.changes.size() > static_cast<size_t>(keys)) {
            break;
        }
    }
    return seen;
}

TEST(WatchDescriptor, ReadableWhileAChangeWaitsAndNotAfterTheLast) {
    constexpr int keys = 4;
    for (int attempt = 1;; ++attempt) {
        Sandbox sandbox;
        sandbox.write("Personal.xml", configText("<Keys><Old value=\"x\"/></Keys>"));
        const Observation seen = observe(sandbox, keys);
        ASSERT_TRUE(seen.readableBefore) << "the saves did not make the descriptor readable";
        ASSERT_EQ(seen.last, CFG_NO_MORE_CHILDREN);
        std::set<std::string> paths;
        for (const ReportedChange& change : seen.changes) {
            EXPECT_EQ(change.change, CFG_KEY_ADDED) << change;
            paths.insert(change.path);
        }
        ASSERT_EQ(seen.changes.size(), static_cast<size_t>(keys));
        ASSERT_EQ(paths.size(), static_cast<size_t>(keys));
        // The watch's periodic timer (every two seconds) may just have fired; that is no
        // change waiting, and the case is looked at again.
        if (seen.tickPending && attempt < 3) {
            continue;
        }
        for (size_t taken = 1; taken < keys; ++taken) {
            EXPECT_TRUE(seen.readableAfter[taken - 1])
                << "not readable with " << keys - taken << " changes still waiting";
        }
        EXPECT_FALSE(seen.readableAfter[keys - 1]) << "still readable after the last change";
        return;
    }
}

// A single change: nothing is kept readable for it once it is taken, and nextChange then
// says there is nothing more without the descriptor turning readable for that.
TEST(WatchDescriptor, OneChangeLeavesNothingReadable) {
    for (int attempt = 1;; ++attempt) {
        Sandbox sandbox;
        sandbox.write("Personal.xml", configText("<Keys><Old value=\"x\"/></Keys>"));
        const Observation seen = observe(sandbox, 1);
        ASSERT_TRUE(seen.readableBefore);
        ASSERT_EQ(seen.changes.size(), 1u);
        ASSERT_EQ(seen.last, CFG_NO_MORE_CHILDREN);
        if (seen.tickPending && attempt < 3) {
            continue;
        }
        EXPECT_FALSE(seen.readableAfter[0]) << "readable with no change waiting";
        return;
    }
}

}  // namespace
