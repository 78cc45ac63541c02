#include "support/change_notifier.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "support/file_system_kind.h"

namespace Pellux::Util {

namespace {

// What a change of an entry's content or name gives: a save by rename (moved to), a save in
// place (written, then closed), a file made or removed by hand.
constexpr uint32_t entryEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                 IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What a change of a watched file gives, whichever name it was written through: written,
// closed after writing, replaced or removed under one of its names (its link count changes),
// renamed, gone.
constexpr uint32_t fileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events were lost: entries may have changed unseen.
constexpr uint32_t lostEvents = IN_Q_OVERFLOW;
// The watch is gone with its directory (deleted, moved away, its file system unmounted):
// whatever takes the directory's name later is watched by the timer.
constexpr uint32_t watchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

int checked(int descriptor, const char* call) {
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), call);
    }
    return descriptor;
}

void addToEpoll(int epoll, int descriptor) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

// Reads what a non-blocking descriptor holds into `buffer`: the byte count, 0 when nothing is
// pending.
size_t readPending(int descriptor, void* buffer, size_t size) {
    for (;;) {
        const ssize_t read = ::read(descriptor, buffer, size);
        if (read >= 0) {
            return static_cast<size_t>(read);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
    }
}

timespec now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

timespec later(timespec time, long nanoseconds) {
    time.tv_nsec += nanoseconds;
    time.tv_sec += time.tv_nsec / 1'000'000'000;
    time.tv_nsec %= 1'000'000'000;
    return time;
}

bool before(const timespec& left, const timespec& right) {
    return left.tv_sec != right.tv_sec ? left.tv_sec < right.tv_sec : left.tv_nsec < right.tv_nsec;
}

}  // namespace

ChangeNotifier::ChangeNotifier(const std::string& directory, bool poll,
                               std::function<bool(const std::string&)> interesting)
    : interesting_(std::move(interesting)),
      epoll_(checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      inotify_(poll || fileSystemKindOf(directory) == FileSystemKind::network
                   ? -1
                   : inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      timer_(
          checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")),
      settle_(
          checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")),
      wake_(checked(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")) {
    if (inotify_.get() >= 0) {
        directoryWatch_ = inotify_add_watch(inotify_.get(), directory.c_str(), entryEvents);
        if (directoryWatch_ < 0) {
            inotify_.close();
        }
    }
    polls_ = inotify_.get() < 0;
    if (!polls_) {
        addToEpoll(epoll_.get(), inotify_.get());
    }
    addToEpoll(epoll_.get(), timer_.get());
    addToEpoll(epoll_.get(), settle_.get());
    addToEpoll(epoll_.get(), wake_.get());
    startTimer(polls_ ? 1 : stampPeriodSeconds);
}

void ChangeNotifier::startTimer(long firstSeconds) {
    itimerspec interval{};
    interval.it_value.tv_sec = firstSeconds;
    interval.it_interval.tv_sec = polls_ ? 1 : stampPeriodSeconds;
    if (timerfd_settime(timer_.get(), 0, &interval, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

void ChangeNotifier::settleAt(const timespec& deadline) {
    itimerspec when{};
    when.it_value = deadline;  // all zero: disarmed
    if (timerfd_settime(settle_.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
    settleArmed_ = deadline.tv_sec != 0 || deadline.tv_nsec != 0;
}

void ChangeNotifier::watchFile(const std::string& name, const std::string& path) noexcept {
    if (polls_) {
        return;
    }
    const int watch = inotify_add_watch(inotify_.get(), path.c_str(), fileEvents);
    const auto known = fileWatches_.find(name);
    if (known != fileWatches_.end() && known->second == watch) {
        return;
    }
    forgetFile(name);
    // The directory itself (a directory planted under the name) is watched already, with
    // other events.
    if (watch < 0 || watch == directoryWatch_) {
        return;
    }
    try {
        fileNames_[watch].insert(name);
        fileWatches_.emplace(name, watch);
    } catch (...) {
        // Short of memory: the stamps compared at every tick still see the file's changes.
        fileNames_.erase(watch);
        fileWatches_.erase(name);
        inotify_rm_watch(inotify_.get(), watch);
    }
}

void ChangeNotifier::forgetFile(const std::string& name) noexcept {
    const auto known = fileWatches_.find(name);
    if (known == fileWatches_.end()) {
        return;
    }
    const int watch = known->second;
    fileWatches_.erase(known);
    const auto names = fileNames_.find(watch);
    if (names == fileNames_.end()) {
        return;
    }
    names->second.erase(name);
    // Two names may lead to one file, and inotify gives them one watch.
    if (names->second.empty()) {
        fileNames_.erase(names);
        inotify_rm_watch(inotify_.get(), watch);
    }
}

ChangeNotifier::Pending ChangeNotifier::drain() {
    Pending pending;
    uint64_t count = 0;
    // The names kept back are named once the settle timer expired; events read below may
    // keep them back again.
    if (readPending(settle_.get(), &count, sizeof count) != 0) {
        for (const std::string& entry : settling_) {
            written_.erase(entry);
            pending.names.push_back(entry);
        }
        settling_.clear();
    }
    bool written = false;
    const auto name = [&](const std::string& entry, uint32_t mask) {
        if (!interesting_(entry)) {
            return;
        }
        // Written and still open: named once the writes pause, so a writer that writes a
        // file piece by piece has it read once, not at every piece.
        if ((mask & ~IN_ISDIR) == IN_MODIFY) {
            if (settling_.empty()) {
                firstSettling_ = now();
            }
            settling_.insert(entry);
            written_.insert(entry);
            written = true;
            return;
        }
        // A close after writes names the file. A close with no write since the file was
        // last named (a save's own close after its rename, a reader that opened it for
        // writing) changed nothing, as other events change nothing of the content unless
        // they change the stamp.
        if ((mask & IN_CLOSE_WRITE) != 0 && written_.erase(entry) != 0) {
            settling_.erase(entry);
            pending.names.push_back(entry);
        } else {
            pending.touched.push_back(entry);
        }
    };
    if (inotify_.get() >= 0) {
        alignas(inotify_event) char buffer[16 * 1024];
        while (const size_t size = readPending(inotify_.get(), buffer, sizeof buffer)) {
            for (size_t offset = 0; offset < size;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* entry = buffer + offset + sizeof event;
                offset += sizeof event + event.len;
                if (event.mask & lostEvents) {
                    pending.anything = true;
                    pending.lost = true;
                    continue;
                }
                if (event.wd == directoryWatch_) {
                    if (event.mask & watchGone) {
                        pending.anything = true;
                        pending.lost = true;
                        if (!polls_) {
                            polls_ = true;
                            startTimer(1);
                        }
                    }
                    if (event.len > 0) {
                        name(entry, event.mask);
                    }
                    continue;
                }
                const auto names = fileNames_.find(event.wd);
                if (names == fileNames_.end()) {
                    continue;  // a file no longer watched
                }
                // Copied: naming may not change the map, but a file gone takes its entry.
                const std::set<std::string> fileNames = names->second;
                if (event.mask & IN_IGNORED) {
                    for (const std::string& fileName : fileNames) {
                        fileWatches_.erase(fileName);
                    }
                    fileNames_.erase(names);
                }
                for (const std::string& fileName : fileNames) {
                    name(fileName, event.mask & IN_IGNORED ? IN_DELETE_SELF : event.mask);
                }
            }
        }
    }
    if (settling_.empty() && settleArmed_) {
        settleAt(timespec{});
    } else if (written) {
        const timespec quiet = later(now(), settleNanoseconds);
        const timespec longest = later(firstSettling_, settleLongestNanoseconds);
        settleAt(before(quiet, longest) ? quiet : longest);
    }
    if (readPending(timer_.get(), &count, sizeof count) != 0) {
        pending.anything = true;
    }
    readPending(wake_.get(), &count, sizeof count);
    if (retry_) {
        pending.anything = true;
        retry_ = false;
    }
    return pending;
}

void ChangeNotifier::keepReadable() {
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ChangeNotifier::stopKeepingReadable() noexcept {
    uint64_t count = 0;
    while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void ChangeNotifier::retryLater() {
    retry_ = true;
    startTimer(1);
}

}  // namespace Pellux::Util
