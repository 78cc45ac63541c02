#include "support/file_events.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/registered_descriptors.h"

namespace Pellux::Util {

namespace {

constexpr uint32_t directoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                     IN_DELETE_SELF | IN_ONLYDIR;
// The file's own inode: writes through any of its names, its status (link count included,
// so a rename over it elsewhere shows), and its removal.
constexpr uint32_t fileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr char lockFileSuffix[] = ".lock";

int newInstance() {
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool isLockFileName(const inotify_event& event) {
    if (event.len == 0) {
        return false;
    }
    const size_t length = std::strlen(event.name);
    const size_t suffix = sizeof lockFileSuffix - 1;
    return length > suffix &&
           std::memcmp(event.name + length - suffix, lockFileSuffix, suffix) == 0;
}

}  // namespace

FileEvents::FileEvents(const std::string& directory) {
    descriptor_ = makeRegisteredDescriptor(newInstance);
    forkGeneration_ = lockForkGeneration();
    if (descriptor_ >= 0) {
        directoryWatch_ = inotify_add_watch(descriptor_, directory.c_str(), directoryEvents);
        if (directoryWatch_ < 0) {
            deactivate();
        }
    }
}

FileEvents::~FileEvents() {
    deactivate();
}

void FileEvents::deactivate() {
    // A descriptor from before a fork was closed in the child already, and its number may
    // name another file by now.
    if (descriptor_ >= 0 && forkGeneration_ == lockForkGeneration()) {
        closeLockDescriptor(descriptor_);
    }
    descriptor_ = -1;
}

uint64_t FileEvents::epoch() {
    if (descriptor_ < 0) {
        return 0;
    }
    if (forkGeneration_ != lockForkGeneration()) {
        descriptor_ = -1;
        return 0;
    }
    // One read only: events that come in as fast as they are read (a tracer logging this very
    // call into the directory, say) must not hold the reader here. Whatever it leaves pending
    // changes the epoch all the same, and the next call reads on.
    alignas(inotify_event) char buffer[4096];
    ssize_t count;
    do {
        count = read(descriptor_, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && errno == EAGAIN) {
        return epoch_;
    }
    if (count <= 0) {
        // Nothing reliable comes from this instance any more.
        deactivate();
        return 0;
    }
    bool changed = false;
    for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == directoryWatch_ &&
            (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
            // The directory itself went: the entries of whatever takes its name would
            // never show here.
            deactivate();
            return 0;
        }
        if (!isLockFileName(*event)) {
            changed = true;
        }
    }
    if (changed) {
        // Never 0, the inactive epoch, even after wrapping.
        epoch_ = epoch_ == UINT64_MAX ? 1 : epoch_ + 1;
    }
    return epoch_;
}

bool FileEvents::watchFile(const std::string& path) {
    if (descriptor_ < 0 || forkGeneration_ != lockForkGeneration()) {
        return false;
    }
    return inotify_add_watch(descriptor_, path.c_str(), fileEvents) >= 0;
}

}  // namespace Pellux::Util
