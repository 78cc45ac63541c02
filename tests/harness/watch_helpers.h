// A change watch of the second table as a host holds one, and what it reported.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "vemra_config.h"

namespace vemra_test {

// One change as nextChange reported it.
struct ReportedChange {
    uint32_t section;
    std::string path;
    std::optional<std::string> text;
    int32_t change;

    friend bool operator==(const ReportedChange& left, const ReportedChange& right) {
        return left.section == right.section && left.path == right.path &&
               left.text == right.text && left.change == right.change;
    }
    friend std::ostream& operator<<(std::ostream& stream, const ReportedChange& change) {
        const char* kinds[] = {"?", "added", "changed", "removed"};
        return stream << kinds[change.change >= 1 && change.change <= 3 ? change.change : 0] << " "
                      << change.section << ":" << change.path << " = "
                      << (change.text ? *change.text : "(none)");
    }
};

inline ReportedChange added(const std::string& path, std::optional<std::string> text,
                            uint32_t section = 0) {
    return {section, path, std::move(text), CFG_KEY_ADDED};
}
inline ReportedChange changed(const std::string& path, std::optional<std::string> text,
                              uint32_t section = 0) {
    return {section, path, std::move(text), CFG_KEY_CHANGED};
}
inline ReportedChange removed(const std::string& path, uint32_t section = 0) {
    return {section, path, std::nullopt, CFG_KEY_REMOVED};
}

// True when `descriptor` polls readable within `milliseconds`.
inline bool becomesReadable(int descriptor, int milliseconds) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & POLLIN) != 0;
}

// A watch opened through the second table, closed at the end of the scope.
class Watch {
  public:
    Watch(ConfigModuleHandle module, const char* path, uint32_t section = 0) {
        ConfigKey key = makeKey(path, section);
        status_ = tableV2().openWatch(module, &key, &handle_);
        if (status_ == CFG_OK) {
            EXPECT_EQ(tableV2().watchDescriptor(handle_, &descriptor_), CFG_OK);
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        if (handle_ != nullptr) {
            EXPECT_EQ(tableV2().closeWatch(handle_), CFG_OK);
        }
    }

    ConfigStatus status() const { return status_; }
    ConfigWatchHandle handle() const { return handle_; }
    int descriptor() const { return descriptor_; }

    // Every change nextChange gives until CFG_NO_MORE_CHILDREN (or a failure, in `last`).
    std::vector<ReportedChange> drain(ConfigStatus* last = nullptr) {
        std::vector<ReportedChange> changes;
        for (;;) {
            ConfigKeyChange change{};
            const ConfigStatus status = tableV2().nextChange(handle_, &change);
            if (status != CFG_OK) {
                if (last != nullptr) {
                    *last = status;
                }
                return changes;
            }
            changes.push_back(
                {change.section, change.path,
                 change.text != nullptr ? std::optional<std::string>(change.text) : std::nullopt,
                 change.change});
            EXPECT_EQ(change.valueType, change.text != nullptr ? Text : NoValue);
            tableV2().freeChange(handle_, &change);
        }
    }

    // Waits and drains until `until` holds of the changes gathered, the way an event loop
    // would, for at most `milliseconds` in all (the descriptor also turns readable by itself
    // from time to time); gives what it gathered.
    template <class Predicate>
    std::vector<ReportedChange> gatherUntil(const Predicate& until, int milliseconds = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::vector<ReportedChange> changes;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (until(changes) || left.count() <= 0 ||
                !becomesReadable(descriptor_, static_cast<int>(left.count()))) {
                return changes;
            }
            for (ReportedChange& change : drain()) {
                changes.push_back(std::move(change));
            }
        }
    }

    // Applies everything gathered until `until` to `state` (path -> text, a key without a value
    // as "(none)").
    static void applyTo(std::map<std::string, std::string>& state,
                        const std::vector<ReportedChange>& changes) {
        for (const ReportedChange& change : changes) {
            if (change.change == CFG_KEY_REMOVED) {
                state.erase(change.path);
            } else {
                state[change.path] = change.text ? *change.text : "(none)";
            }
        }
    }

  private:
    ConfigWatchHandle handle_ = nullptr;
    int descriptor_ = -1;
    ConfigStatus status_ = CFG_FAILED;
};

}  // namespace vemra_test
