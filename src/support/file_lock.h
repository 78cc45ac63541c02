// Locks on the lock file beside a configuration file.
//
// The lock file of "/dir/Personal.xml" is "/dir/Personal.xml.lock". Readers hold a shared
// lock while they load a configuration file; writers hold an exclusive lock from before they
// load it until after they have saved it. The locks are open-file-description locks over the
// whole lock file: they belong to the lock object's own descriptor, so two lock objects, also
// in one process or on one thread, are two independent holders, and they conflict with the
// POSIX record locks that other programs take on the same file.
#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <stdexcept>
#include <string>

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

class LockFile;

class FileLock {
  public:
    // Opens (and creates when missing) the lock file of `configFilePath`: read and write,
    // close-on-exec, never through a symbolic link, never truncated. Throws FileLockError.
    explicit FileLock(const std::string& configFilePath);
    // Locks through `lockFile`, which stays open after this object is gone; `lockFile` must
    // outlive it.
    explicit FileLock(LockFile& lockFile);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases a lock still held (an own lock file is closed, which releases it too).
    ~FileLock();

    // Takes the lock, trying until `timeout` has passed: true when taken, false when the time
    // ran out first. Throws FileLockError when the system refuses the call.
    virtual bool lock(boost::posix_time::time_duration timeout) = 0;
    // Releases the lock. Throws FileLockError when the system refuses the call.
    virtual void unlock();

    // With the lock held through a kept lock file: makes sure it is held on the file the path
    // names now. A kept lock file deleted or replaced by hand guards no one any more; it is
    // left (which drops the lock) and the path's file is locked instead, trying until
    // `timeout` has passed. True when the lock is held on the right file.
    bool confirm(boost::posix_time::time_duration timeout);

  protected:
    // One attempt without waiting: true when taken, false when another holder conflicts.
    bool tryLockOnce(short type);
    bool lockUntil(short type, boost::posix_time::time_duration timeout);

  private:
    int descriptor();
    const std::string& lockFilePath() const;

    std::string ownLockFilePath_;   // empty when the lock file is borrowed: no copy per lock
    LockFile* lockFile_ = nullptr;  // borrowed, or null when the descriptor is our own
    int ownDescriptor_ = -1;
    short lockedType_ = 0;  // F_RDLCK or F_WRLCK while locked, else 0
};

// A reader's lock. Through a kept lock file it does not confirm the lock file on its own: a
// reader that finds its cached document current parses nothing, and a reader that must parse
// calls confirm() first.
class SharedFileLock final : public FileLock {
  public:
    using FileLock::FileLock;
    bool lock(boost::posix_time::time_duration timeout) override;
};

// A writer's lock: always confirmed on the file the path names.
class ExclusiveFileLock final : public FileLock {
  public:
    using FileLock::FileLock;
    bool lock(boost::posix_time::time_duration timeout) override;
    // Takes the lock only if it is free at this moment.
    virtual bool tryLock();
};

}  // namespace Pellux::Util
