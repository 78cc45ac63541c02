// A lock file kept open across operations.
#pragma once

#include <string>

namespace Pellux::Util {

// The lock file of one configuration file, opened on first use and kept open, so that taking
// its lock costs no open and no close. Not for use from several threads at once.
class LockFile {
  public:
    // The lock file of `configFilePath` (its path + ".lock"); nothing is opened yet.
    explicit LockFile(const std::string& configFilePath);
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    const std::string& path() const { return path_; }

    // The open descriptor: opened (created when missing, read and write, close-on-exec, never
    // through a symbolic link, never truncated) on first use, and opened afresh in a child
    // after fork, where the inherited descriptor would share its locks with the parent.
    // Throws FileLockError.
    int descriptor();
    // The descriptor as it is, without opening anything: -1 when none is open.
    int openDescriptor() const { return descriptor_; }

    // True when the open lock file is still the one the path names: one deleted or replaced
    // by hand is left (its lock guards no one) and the next descriptor() opens the path again.
    bool stillNamedByPath();

  private:
    // Closes the descriptor. A child after fork must not release what its parent holds; in
    // the process that opened it, the locks go first, since a child forked meanwhile keeps the
    // open file, and with it any lock still set, alive after the close.
    void close(bool releaseLocks);

    std::string path_;
    int descriptor_ = -1;
    unsigned long forkGeneration_ = 0;
};

// One F_OFD_SETLK of `type` (F_RDLCK, F_WRLCK or F_UNLCK) over the whole file: 0, or the
// errno. The lock belongs to the open file description, not to the process, so no other
// descriptor's close or unlock touches it, and it conflicts with POSIX record locks that
// others hold on the file.
int setWholeFileLock(int descriptor, short type);

// Opens (and creates when missing) the lock file at `lockFilePath` as descriptor() does.
int openLockFile(const std::string& lockFilePath);

}  // namespace Pellux::Util
