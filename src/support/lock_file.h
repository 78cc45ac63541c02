// A lock file kept open across operations.
#pragma once

#include <sys/types.h>

#include <string>

namespace Pellux::Util {

class LockFileCache;

// What a lock file is opened for. A lock file is always opened for reading and writing:
// whoever may only read a configuration file may not open its lock file (see
// LockFile::descriptor), and reads it without a lock.
enum class LockPurpose {
    // A shared lock; the lock file is created when missing where the user may create it and
    // may write the configuration file (or there is none yet).
    read,
    // The same, but a missing lock file is not created.
    readWithoutCreating,
    // An exclusive lock, created when missing.
    write,
};

// The lock file of one configuration file, opened on first use and kept open, so that taking
// its lock costs no open and no close. Not for use from several threads at once.
class LockFile {
  public:
    // The lock file of `configFilePath` (its path + ".lock"); nothing is opened yet. With a
    // `cache`, which must outlive this object, the descriptor is closed again when the cache
    // holds too many.
    explicit LockFile(const std::string& configFilePath, LockFileCache* cache = nullptr);
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    const std::string& path() const { return path_; }

    // A descriptor of the lock file open for reading and writing, opened when none is open,
    // never through a symbolic link, never truncated, close-on-exec, never 0, 1 or 2, and
    // opened afresh in a child after fork. -1 for a read where no lock file exists and none
    // can be made here (a read-only file system, a directory the user may not write; for
    // readWithoutCreating, simply none there), and for a read where the lock file exists but
    // the user may not write it (lockedOut() then gives true). Throws FileLockError.
    //
    // A lock file is created with read and write for its owner and, for the group and for
    // others, read and write exactly where the configuration file lets them write, whatever
    // the umask; an existing lock file of this user that lets a class read without writing
    // loses those read bits when it is opened. So nobody who may only read can hold a lock
    // that keeps writers out.
    int descriptor(LockPurpose purpose);
    // The descriptor as it is, without opening anything: -1 when none is open.
    int openDescriptor() const;

    // True when the open lock file is still the one the path names (the same device and
    // inode): one deleted, renamed away or replaced by hand guards no one any more; it is
    // left (dropping any lock on it) and the next descriptor() opens the path again.
    bool stillNamedByPath();
    // True when something exists under the lock file's name now (or its status cannot be
    // read, which is taken for the same).
    bool existsAtPath() const;
    // For a writer that holds the lock: sets its write lock once more, which on a network file
    // system asks the server, so that a lock the server gave away meanwhile (its lease ran out
    // while this machine was cut off) shows as a conflict or an error. 0, or the errno. A lock
    // taken anew this way proves nothing by itself: the caller checks that the file is still
    // the one it read, too.
    int reassertWriteLock();
    // True when the last descriptor() found a lock file that this user may not write.
    bool lockedOut() const { return lockedOut_; }
    // True when the lock file's flock(2) lock is a lock of its own, beside the byte-range
    // locks (local file systems), so that a lock object takes it too; false where the file
    // system makes flock a byte-range lock over the whole file (NFS, SMB), which the
    // byte-range locks already conflict with. Valid while a descriptor is open.
    bool takesFlock() const { return takesFlock_; }

    // While a lock object holds this file, its descriptor is never closed to make room.
    void hold() { ++holders_; }
    void release() { --holders_; }
    bool held() const { return holders_ > 0; }

  private:
    friend class LockFileCache;

    // Closes the descriptor. In the process that opened it the locks go first, since a child
    // forked meanwhile may share the open file (until it closes it) and keep them alive.
    void close();

    std::string path_;
    std::string configFilePath_;
    LockFileCache* cache_;
    int descriptor_ = -1;
    bool lockedOut_ = false;
    bool takesFlock_ = false;
    bool onNetwork_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    unsigned long forkGeneration_ = 0;
    int holders_ = 0;
    // The cache's list of open lock files, most recently used first.
    bool listed_ = false;
    LockFile* newer_ = nullptr;
    LockFile* older_ = nullptr;
};

// One F_OFD_SETLK of `type` (F_RDLCK, F_WRLCK or F_UNLCK) over `length` bytes from `start`
// (length 0: to the end of any file): 0, or the errno. The lock belongs to the open file
// description, not to the process, so no other descriptor's close or unlock touches it, and
// it conflicts with POSIX record locks that others hold on the file.
int setFileLock(int descriptor, short type, off_t start, off_t length);

// The same over the whole file.
inline int setWholeFileLock(int descriptor, short type) {
    return setFileLock(descriptor, type, 0, 0);
}

}  // namespace Pellux::Util
