// One descriptor that becomes readable when files of a directory may have changed.
#pragma once

#include <string>
#include <vector>

#include "support/file_descriptor.h"

namespace Pellux::Util {

// Watches the entries of one directory: inotify where the kernel gives it and the directory is
// not on a network file system, else a timer that ticks every second. Everything is gathered
// behind one epoll descriptor, which a host puts into poll, select or its event loop; it stays
// the same for the notifier's life. Not for use from several threads at once.
class ChangeNotifier {
  public:
    // What drain() found.
    struct Pending {
        // Names of directory entries that were written and closed, created, deleted, or moved
        // in or out, in the order the events came (a name may repeat).
        std::vector<std::string> names;
        // True when an entry may have changed without being named: the timer ticked, events
        // were lost, the directory itself went away, or retryLater() was called.
        bool anything = false;
        // True when events were lost or the directory went away: even an entry that looks as
        // it did may have changed.
        bool lost = false;
    };

    // Starts watching `directory`. With `poll`, or where inotify is unavailable (no kernel
    // support, no watches left, the directory on a network file system), the timer is used.
    // Throws std::system_error when no descriptor can be made at all.
    ChangeNotifier(const std::string& directory, bool poll);
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // The descriptor to wait on; it belongs to the notifier.
    int descriptor() const { return epoll_.get(); }
    // True when the timer stands in for inotify.
    bool polls() const { return polls_; }

    // Takes everything pending without waiting; the descriptor is then not readable until
    // something new happens. Throws std::system_error when a read fails for another reason
    // than nothing being pending.
    Pending drain();
    // Makes the descriptor readable now and until the next drain(): the caller has more to say.
    void keepReadable();
    // Makes the descriptor readable in about a second, and the next drain() report `anything`:
    // the caller could not finish and must try again.
    void retryLater();

  private:
    void startTimer(bool periodic);

    FileDescriptor epoll_;
    FileDescriptor inotify_;
    FileDescriptor timer_;
    FileDescriptor wake_;  // an eventfd for keepReadable
    bool polls_ = false;
    bool retry_ = false;
};

}  // namespace Pellux::Util
