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
// place (closed after writing), a file made or removed by hand.
constexpr uint32_t entryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                 IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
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

// An inotify descriptor watching `directory`, or -1 where inotify cannot serve.
int openInotify(const std::string& directory, bool poll) {
    if (poll || fileSystemKindOf(directory) == FileSystemKind::network) {
        return -1;
    }
    // Nothing between the two calls can throw.
    const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor >= 0 && inotify_add_watch(descriptor, directory.c_str(), entryEvents) < 0) {
        ::close(descriptor);
        return -1;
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

}  // namespace

ChangeNotifier::ChangeNotifier(const std::string& directory, bool poll)
    : epoll_(checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      inotify_(openInotify(directory, poll)),
      timer_(
          checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create")),
      wake_(checked(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      polls_(inotify_.get() < 0) {
    if (inotify_.get() >= 0) {
        addToEpoll(epoll_.get(), inotify_.get());
    }
    addToEpoll(epoll_.get(), timer_.get());
    addToEpoll(epoll_.get(), wake_.get());
    if (polls_) {
        startTimer(true);
    }
}

void ChangeNotifier::startTimer(bool periodic) {
    itimerspec interval{};
    interval.it_value.tv_sec = 1;
    interval.it_interval.tv_sec = periodic ? 1 : 0;
    if (timerfd_settime(timer_.get(), 0, &interval, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

ChangeNotifier::Pending ChangeNotifier::drain() {
    Pending pending;
    if (inotify_.get() >= 0) {
        alignas(inotify_event) char buffer[16 * 1024];
        while (const size_t size = readPending(inotify_.get(), buffer, sizeof buffer)) {
            for (size_t offset = 0; offset < size;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                if (event.mask & (lostEvents | watchGone)) {
                    pending.anything = true;
                    pending.lost = true;
                }
                if ((event.mask & watchGone) && !polls_) {
                    polls_ = true;
                    startTimer(true);
                }
                if (event.len > 0) {
                    pending.names.emplace_back(buffer + offset + sizeof event);
                }
                offset += sizeof event + event.len;
            }
        }
    }
    uint64_t count = 0;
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

void ChangeNotifier::retryLater() {
    retry_ = true;
    if (!polls_) {
        startTimer(false);
    }
}

}  // namespace Pellux::Util
