// One descriptor that becomes readable when files of a directory may have changed.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/file_descriptor.h"

namespace Pellux::Util {

// Watches the entries of one directory, and the files themselves that the caller names, by
// inotify where the kernel gives it and the directory is not on a network file system; a
// timer ticks besides, every second without inotify and every `stampPeriodSeconds` with it,
// for what raises no event. Everything is gathered behind one epoll descriptor, which a host
// puts into poll, select or its event loop; it stays the same for the notifier's life. Not
// for use from several threads at once.
class ChangeNotifier {
  public:
    // The period of the timer beside inotify: a write that raises no event (one through a
    // shared mapping) waits at most this long for the caller's comparison of stamps.
    static constexpr int stampPeriodSeconds = 2;
    // A file written and kept open is named once its writes pause this long, and at the
    // latest this long after the first write not yet named, however long they go on.
    static constexpr long settleNanoseconds = 50'000'000;
    static constexpr long settleLongestNanoseconds = 500'000'000;

    // What drain() found.
    struct Pending {
        // Names of directory entries, or of the files watched by watchFile, that were
        // written since they were last named: closed after writing, or written and then left
        // alone for a moment. In the order the events came (a name may repeat).
        std::vector<std::string> names;
        // Names of entries that may lead to another file now, or whose file's links or
        // attributes changed: created, deleted, moved in or out, renamed or gone, or closed
        // without a write since they were last named. Their content changed only if their
        // stamps did.
        std::vector<std::string> touched;
        // True when an entry may have changed without being named: the timer ticked, events
        // were lost, the directory itself went away, or retryLater() was called.
        bool anything = false;
        // True when events were lost or the directory went away: even an entry that looks as
        // it did may have changed.
        bool lost = false;
    };

    // Starts watching `directory`, naming only the entries for which `interesting` is true.
    // With `poll`, or where inotify is unavailable (no kernel support, no watches left, the
    // directory on a network file system), the timer alone is used, every second. Throws
    // std::system_error when no descriptor can be made at all.
    ChangeNotifier(const std::string& directory, bool poll,
                   std::function<bool(const std::string&)> interesting);
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // The descriptor to wait on; it belongs to the notifier.
    int descriptor() const { return epoll_.get(); }
    // True when the timer stands in for inotify.
    bool polls() const { return polls_; }

    // Watches the file that `path` leads to now (following symbolic links) as well as the
    // directory entry `name`: a write to it through any name or link of the file, in any
    // directory, names `name`. Call it before reading the file, and again after each read
    // (the name may lead to another file by then). Watches nothing more where inotify is not
    // used or cannot watch that file (its stamp is then compared at every tick); never throws.
    void watchFile(const std::string& name, const std::string& path) noexcept;
    // Stops watching the file of `name` (the entry is gone). Never throws.
    void forgetFile(const std::string& name) noexcept;

    // Takes everything pending without waiting; the descriptor is then not readable until
    // something new happens. Throws std::system_error when a read fails for another reason
    // than nothing being pending.
    Pending drain();
    // Makes the descriptor readable now and until the next drain() or stopKeepingReadable():
    // the caller has more to say.
    void keepReadable();
    // Undoes keepReadable(): the caller has said all it had. Never throws.
    void stopKeepingReadable() noexcept;
    // Makes the descriptor readable in about a second, and the next drain() report `anything`:
    // the caller could not finish and must try again.
    void retryLater();

  private:
    void startTimer(long firstSeconds);
    void settleAt(const timespec& deadline);

    std::function<bool(const std::string&)> interesting_;
    FileDescriptor epoll_;
    FileDescriptor inotify_;
    FileDescriptor timer_;
    FileDescriptor settle_;  // a one-shot timer for names written and kept open
    FileDescriptor wake_;    // an eventfd for keepReadable
    int directoryWatch_ = -1;
    std::map<int, std::set<std::string>> fileNames_;  // by the watch of each file
    std::map<std::string, int> fileWatches_;          // by name
    std::set<std::string> settling_;                  // written, not yet named
    std::set<std::string> written_;                   // written since they were last named
    timespec firstSettling_{};                        // when the oldest of them was written
    bool settleArmed_ = false;
    bool polls_ = false;
    bool retry_ = false;
};

}  // namespace Pellux::Util
