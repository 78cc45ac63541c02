// Whether anything happened to a directory's files since a reader last looked, at the cost of
// one system call that finds nothing pending.
//
// An inotify instance watches the directory (every entry made, removed, renamed, written or
// changed in its status, and the directory itself moved or removed) and the files a reader
// asks for by their own inodes, so that a write through another name or a symbolic link's
// target is seen too. The kernel queues an event before the call that caused it returns, so
// a reader that finds nothing pending knows that no change finished since its last look: any
// change still under way is ordered after the read. Events of lock files (names ending in
// ".lock") are passed over: taking a lock changes nothing a reader keeps.
//
// inotify does not see writes through a shared mapping, nothing of other machines, and nothing
// of a directory above the watched one moved, or a symbolic link on the way to it set to
// another place: the caller keeps its own checks for those. Where inotify cannot be had (no
// instance left for the user, no watch left), or once the directory was moved or removed, the
// events are inactive for good and the caller takes its exact path. One object is used from one
// thread at a time; a child forked from the process finds it inactive.
#pragma once

#include <cstdint>
#include <string>

namespace Pellux::Util {

class FileEvents {
  public:
    // Watches `directory`; inactive from the start when inotify cannot watch it.
    explicit FileEvents(const std::string& directory);
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;
    ~FileEvents();

    // Takes in the events pending, as many as one read gives, and gives the current epoch: a
    // number that changes whenever events other than lock files' came in. Events left pending
    // change it at a later call: an epoch that stays means nothing was pending at either call.
    // One nonblocking read however fast events come in. 0 when inactive; an epoch is never 0
    // otherwise.
    uint64_t epoch();

    // Watches the file at `path` by its inode (following a symbolic link to its target), so
    // that its writes through any name show. Call before the check that makes a reader trust
    // its copy of the file. False when the file cannot be watched (the caller then must not
    // trust an epoch for it); the events stay active for other files.
    bool watchFile(const std::string& path);

  private:
    void deactivate();

    int descriptor_ = -1;
    int directoryWatch_ = -1;
    unsigned long forkGeneration_ = 0;
    uint64_t epoch_ = 1;
};

}  // namespace Pellux::Util
