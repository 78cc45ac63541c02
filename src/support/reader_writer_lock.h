// Locks on the lock file beside a configuration file.
//
// The lock file of "/dir/Personal.xml" is "/dir/Personal.xml.lock". Readers hold a shared
// lock while they load a configuration file; writers hold an exclusive lock from before they
// load it until after they have saved it. The locks are open-file-description locks: they
// belong to the lock object's own descriptor, so two lock objects, also in one process or on
// one thread, are two independent holders.
//
// The lock file carries two ranges. Byte 0 is the turnstile: a writer takes it (exclusive)
// before the lock and lets it go as soon as it holds the lock; a reader passes it (takes it
// shared and lets it go at once) before it takes the lock. The lock proper covers everything
// from byte 1 on. So a writer that lets go of the lock and wants it again at once has to pass
// the turnstile, where the next writer already stands, instead of taking the lock again
// before a waiter notices that it was free; readers that come while a writer waits queue
// behind it. Waiters that waited longer try more often, so the lock goes round roughly in the
// order of arrival. A whole-file POSIX or OFD lock of another program overlaps both ranges:
// it excludes and is excluded as before. Such a program waiting in F_SETLKW needs both ranges
// free at once: a writer that had to wait for the lock lets go of the turnstile for a moment
// when the lock comes free, before it takes it, so that the program is not starved by a queue
// of writers.
//
// Where the file system keeps flock(2) locks apart from byte-range locks (local file
// systems), a lock object also takes the lock file's flock lock (LOCK_SH for a reader,
// LOCK_EX for a writer) once it holds the byte range, and lets it go with it: a program that
// locks the lock file with flock excludes and is excluded as well. On NFS and SMB a flock is
// a whole-file byte-range lock at the server, which the ranges above conflict with already.
// So every lock another program takes on the whole lock file is honoured: fcntl F_SETLK(W)
// and F_OFD_SETLK(W) of any kind, and flock.
//
// Whoever may open the lock file may lock it: the lock file's permission bits (see
// LockFile::descriptor) keep those who may only read the configuration file from opening it.
#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/lock_file.h"

namespace Pellux::Util {

// A lock file that cannot be opened, or a lock call the system refuses for another reason
// than a conflicting holder. what() is the system's message for the error.
class FileLockError : public std::runtime_error {
  public:
    // The lock file exists but is no regular file; what() is "Not a regular file".
    static constexpr int notARegularFile = -1;

    FileLockError(int error, const std::string& lockFilePath);

    int error() const noexcept { return error_; }
    // The lock file that failed.
    const std::string& lockFilePath() const noexcept { return lockFilePath_; }

  private:
    int error_;
    std::string lockFilePath_;
};

class FileLock {
  public:
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases a lock still held (an own lock file is closed as well).
    ~FileLock();

    // Takes the lock, trying until `timeout` has passed: true when taken, false when the time
    // ran out first. Throws FileLockError when the system refuses the call.
    virtual bool lock(boost::posix_time::time_duration timeout) = 0;
    // Releases the lock. Throws FileLockError when the system refuses the call.
    virtual void unlock();

    // With the lock held: makes sure it is held on the file the path names now. A lock file
    // deleted, renamed away or replaced by hand guards no one any more; it is left (which
    // drops the lock) and the path's file is locked instead, trying until `timeout` has
    // passed. True when the lock is held on the right file.
    bool confirm(boost::posix_time::time_duration timeout);

    // False when lock() gave true without locking anything: a read where no lock file exists
    // and none can be made (see SharedFileLock).
    bool guarded() const { return guarded_; }

  protected:
    // Through an own lock file of `configFilePath`, opened here: throws FileLockError when it
    // cannot be opened for `purpose`.
    FileLock(const std::string& configFilePath, LockPurpose purpose);
    // Through `lockFile`, which stays open after this object is gone; `lockFile` must
    // outlive it.
    FileLock(LockFile& lockFile, LockPurpose purpose);

    // Passes the turnstile and takes the lock of `type` (F_RDLCK or F_WRLCK), trying until
    // `timeout` has passed; with `wait` false, tries once.
    bool lockUntil(short type, boost::posix_time::time_duration timeout, bool wait = true);

    const LockFile& lockFile() const { return *lockFile_; }

  private:
    // Lets go of the flock and of the byte-range lock held through `descriptor`: 0, or the
    // byte-range unlock's errno.
    int releaseOn(int descriptor);

    std::unique_ptr<LockFile> ownLockFile_;
    LockFile* lockFile_;
    LockPurpose purpose_;
    bool locked_ = false;
    bool guarded_ = false;
    short lockedType_ = 0;  // F_RDLCK or F_WRLCK, while locked_
};

// A reader's lock. Where the user may not write the lock file, and where no lock file exists
// and none can be made here (a read-only file system, a directory the user may not write),
// lock() gives true and guarded() false: the caller reads without a lock. A reader that may
// not write the lock file is thus never able to keep a writer out. Its read is whole all the
// same: a writer replaces the file by a rename, so an open file is one version from its
// first byte to its last; where a writer must write in place, a read that meets the save
// finds its record (save_record.h) or sees the file's status change under it and reads
// again (parseConfigFile). Where no lock file existed, the read must also be done again when
// lockFileAppeared() gives true once it is done (see there).
//
// Through a kept lock file it does not confirm the lock file on its own: a reader that finds
// its cached document current parses nothing, and a reader that must parse calls confirm()
// first.
class SharedFileLock final : public FileLock {
  public:
    explicit SharedFileLock(const std::string& configFilePath,
                            LockPurpose purpose = LockPurpose::read);
    explicit SharedFileLock(LockFile& lockFile, LockPurpose purpose = LockPurpose::read);
    bool lock(boost::posix_time::time_duration timeout) override;

    // For a read without a lock where no lock file existed: true when one exists by now. Lock
    // files are never deleted, and every writer makes one before it writes, so while none
    // exists no writer can have begun to write; a read that finishes before one appears saw
    // no write in progress. When one has appeared, the read must be done again under the
    // lock. False for a reader that found a lock file it may not write: its read stands.
    bool lockFileAppeared() const;
};

// A writer's lock: always confirmed on the file the path names. It needs a lock file that the
// user may write.
class ExclusiveFileLock final : public FileLock {
  public:
    explicit ExclusiveFileLock(const std::string& configFilePath);
    explicit ExclusiveFileLock(LockFile& lockFile);
    bool lock(boost::posix_time::time_duration timeout) override;
    // Takes the lock only if it is free at this moment.
    virtual bool tryLock();
};

}  // namespace Pellux::Util
