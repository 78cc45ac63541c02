#include "watch_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "key_failure.h"
#include "library_failure.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// SIGINT and SIGTERM arrive as data on a descriptor, so that the loop ends where it would end
// anyway: the watch is closed and nothing is cut off mid-line.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &signals_, &previous_) != 0) {
            throw ToolFailure(exitFailure,
                              std::string("cannot block signals: ") + std::strerror(errno));
        }
        descriptor_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (descriptor_ < 0) {
            const int error = errno;
            sigprocmask(SIG_SETMASK, &previous_, nullptr);
            throw ToolFailure(exitFailure,
                              std::string("cannot receive signals: ") + std::strerror(error));
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        close(descriptor_);
        sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }

    int descriptor() const { return descriptor_; }

    // Takes the pending signal, so that it does not end the process when the mask is
    // restored.
    void consume() {
        signalfd_siginfo information;
        while (read(descriptor_, &information, sizeof information) ==
               static_cast<ssize_t>(sizeof information)) {
        }
    }

  private:
    sigset_t signals_;
    sigset_t previous_;
    int descriptor_ = -1;
};

const char* changeName(vemra::Change::Kind change) {
    switch (change) {
        case vemra::Change::Kind::added:
            return "added";
        case vemra::Change::Kind::changed:
            return "changed";
        case vemra::Change::Kind::removed:
            return "removed";
    }
    return "changed";
}

std::string changeLine(const vemra::Settings& store, const vemra::Change& change,
                       const Invocation& invocation) {
    const bool removed = change.kind == vemra::Change::Kind::removed;
    if (invocation.json) {
        SettingValue value;
        if (!removed && change.text) {
            value = SettingValue::ofText(*change.text);
            // Whether the text is an integer's canonical form is the library's to say, of a
            // stored text: asked of the key, when it still holds that text. When the read
            // fails, the line goes out as text; the watch reports its own failures.
            const vemra::Result<std::optional<vemra::Reading>> now =
                store.reading(std::nothrow, change.path);
            if (now && now.value() && now.value()->hasValue && now.value()->text == value.text) {
                value.canonical = valueOf(*now.value()).canonical;
            }
        }
        nlohmann::ordered_json json = {{"change", changeName(change.kind)}};
        json.update(entryJson(sectionOption(invocation.section()), change.path, value));
        return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    std::string line = std::string(changeName(change.kind)) + " " + escapeControls(change.path);
    if (!removed && change.text) {
        line += " = " + escapeControls(*change.text);
    }
    return line + "\n";
}

// The configuration files below the watched key, by a key that lives in each, and whether
// each reads: the watch keeps the last keys of a file that stops parsing and reports nothing,
// so the tool asks after every wake-up and tells the user when a file turns bad or good.
class FileHealth {
  public:
    // What the library's key file entry says of such a file, after its path.
    static constexpr const char* notConfigurationFile = " is not a configuration file";

    // Reads nothing yet: the watch's own reads come first.
    FileHealth(const vemra::Settings& store, const std::string& key) : store_(store), key_(key) {}

    // Prints on the standard error stream what changed since the last check.
    void check() {
        if (keys_.empty()) {
            keys_.push_back(key_);
            if (key_.empty()) {
                addSectionKeys();
            }
        }
        std::set<std::string> broken;
        for (const std::string& key : keys_) {
            try {
                keyFile(store_, key);
            } catch (const ToolFailure& failure) {
                // A file that cannot be read now is the watch's own to report.
                const std::string problem = failure.what();
                if (problem.find(notConfigurationFile) != std::string::npos) {
                    broken.insert(problem);
                }
            }
        }
        for (const std::string& problem : broken) {
            if (broken_.count(problem) == 0) {
                std::cerr << "vemra-config: " << problem
                          << "; its keys keep their last values until it reads again\n";
            }
        }
        for (const std::string& problem : broken_) {
            if (broken.count(problem) == 0) {
                std::cerr << "vemra-config: "
                          << problem.substr(0, problem.find(notConfigurationFile))
                          << " reads again\n";
            }
        }
        broken_ = std::move(broken);
    }

  private:
    // The top-level keys of the section. A section that cannot be listed now still has its
    // own file looked at.
    void addSectionKeys() {
        vemra::Result<vemra::Children> walk = store_.children(std::nothrow);
        if (!walk) {
            return;
        }
        for (;;) {
            vemra::Result<std::optional<vemra::Entry>> entry = walk.value().next(std::nothrow);
            if (!entry || !entry.value()) {
                return;
            }
            keys_.push_back(entry.value()->path());
        }
    }

    vemra::Settings store_;
    std::string key_;
    // The watched key and, for a whole section, its top-level keys: a key that lives in each
    // file to be asked after.
    std::vector<std::string> keys_;
    std::set<std::string> broken_;
};

// How long the files stay quiet after a wake-up before the tool asks whether each reads.
constexpr int quietPeriodMs = 1000;

// Writes `text` whole to the standard output; false when the reader has gone.
bool writeOut(const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count >= 0) {
            written += static_cast<size_t>(count);
        } else if (errno == EPIPE) {
            return false;
        } else if (errno != EINTR) {
            throw ToolFailure(exitFailure,
                              std::string("cannot write the output: ") + std::strerror(errno));
        }
    }
    return true;
}

}  // namespace

int runWatch(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    // The lines go straight to the descriptor, each at once: whatever the stream held before
    // goes first.
    out.flush();
    // A closed pipe is the reader's way to end the watch: it gives EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);
    StopSignals stop;
    vemra::Result<vemra::Watch> opened = store.watch(std::nothrow, invocation.key);
    if (!opened) {
        failKey(store, opened.error(), invocation.key);
    }
    vemra::Watch& watch = opened.value();
    const vemra::Result<int> descriptor = watch.descriptor(std::nothrow);
    if (!descriptor) {
        failWith(descriptor.error());
    }
    FileHealth health(store, invocation.key);
    pollfd events[3] = {{descriptor.value(), POLLIN, 0},
                        {stop.descriptor(), POLLIN, 0},
                        // POLLERR comes when the reader of a pipe has gone, also while no
                        // change is there to print.
                        {STDOUT_FILENO, 0, 0}};
    // The failure last reported, while it lasts: a watch that cannot read a file says so
    // once, and again only when the failure changes or comes back after a success.
    std::optional<std::string> failing;
    // A wake-up whose changes the watch has not drained yet, and a check of the files due
    // once they have been quiet for a second.
    bool woken = false;
    bool checkPending = false;
    for (;;) {
        // Whether this drain found neither a change nor a failure.
        bool quiet = true;
        for (;;) {
            vemra::Result<std::optional<vemra::Change>> change = watch.next(std::nothrow);
            if (!change) {
                // The watch tries again by itself (its descriptor turns readable within a
                // second): a file that cannot be read now, a stale handle, a lock held too
                // long, ends nothing.
                quiet = false;
                const std::string problem = failureText(change.error());
                if (failing != problem) {
                    failing = problem;
                    std::cerr << "vemra-config: " << *failing << std::endl;
                }
                break;
            }
            failing.reset();
            if (!change.value()) {
                break;
            }
            quiet = false;
            if (!writeOut(changeLine(store, *change.value(), invocation))) {
                return exitSuccess;
            }
        }
        // Only a wake-up that brought neither a change nor a failure may be a file that
        // stopped parsing (its keys stay, and no change is reported); the check waits until
        // the files are quiet, so that the tool's reads never come between the watch's own.
        if (woken) {
            checkPending = quiet;
            woken = false;
        }
        const int ready = poll(events, 3, checkPending ? quietPeriodMs : -1);
        if (ready == 0) {
            health.check();
            checkPending = false;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolFailure(exitFailure,
                              std::string("cannot wait for changes: ") + std::strerror(errno));
        }
        woken = events[0].revents != 0;
        if (events[1].revents != 0) {
            stop.consume();
            // What the user has not been told yet, told as the watch ends.
            health.check();
            return exitSuccess;
        }
        if ((events[2].revents & (POLLERR | POLLHUP)) != 0) {
            return exitSuccess;
        }
    }
}

}  // namespace vemra_tool
