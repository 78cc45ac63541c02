#include "support/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_lock.h"
#include "support/lock_descriptors.h"
#include "support/lock_file_cache.h"

namespace Pellux::Util {
namespace {

constexpr char lockFileSuffix[] = ".lock";

// Nothing ever writes a lock file, so it is never truncated: a name planted by someone else
// must not let an open destroy what it points to, and O_NOFOLLOW refuses a symbolic link
// altogether (ELOOP). Opened without waiting: a fifo or device planted under the name must
// not block.
constexpr int openFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// A name that vanishes and reappears between two opens, or a stale handle of a network file
// system, is tried again this often before the error is given.
constexpr int openAttempts = 8;

// Errors with which the system refuses to let this user write or create the lock file,
// while reading it may still be allowed.
bool refusesWriting(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

struct Opened {
    int descriptor = -1;
    bool writable = false;
};

Opened openForPurpose(const std::string& path, LockPurpose purpose) {
    int error = 0;
    for (int attempt = 0; attempt < openAttempts; ++attempt) {
        int descriptor = openLockDescriptor(path, O_RDWR | openFlags, 0);
        if (descriptor >= 0) {
            return {descriptor, true};
        }
        error = errno;
        if (error == ENOENT) {
            if (purpose == LockPurpose::readWithoutCreating) {
                return {};
            }
            // Created only where nothing is: an O_CREAT open of an existing file of someone
            // else in a sticky directory is refused under protected_regular, also for root.
            descriptor = openLockDescriptor(path, O_RDWR | O_CREAT | O_EXCL | openFlags, 0666);
            if (descriptor >= 0) {
                return {descriptor, true};
            }
            error = errno;
            if (error == EEXIST || error == ESTALE) {
                continue;
            }
            if (purpose == LockPurpose::read && refusesWriting(error)) {
                return {};
            }
            break;
        }
        if (purpose != LockPurpose::write && refusesWriting(error)) {
            descriptor = openLockDescriptor(path, O_RDONLY | openFlags, 0);
            if (descriptor >= 0) {
                return {descriptor, false};
            }
            if (errno == ENOENT || errno == ESTALE) {
                continue;
            }
            break;
        }
        if (error != ESTALE) {
            break;
        }
    }
    throw FileLockError(error, path);
}

}  // namespace

int setFileLock(int descriptor, short type, off_t start, off_t length) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    range.l_pid = 0;
    while (fcntl(descriptor, F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

LockFile::LockFile(const std::string& configFilePath, LockFileCache* cache)
    : path_(configFilePath + lockFileSuffix), cache_(cache) {}

LockFile::~LockFile() {
    close();
}

int LockFile::openDescriptor() const {
    return forkGeneration_ == lockForkGeneration() ? descriptor_ : -1;
}

void LockFile::close() {
    if (descriptor_ >= 0) {
        if (forkGeneration_ == lockForkGeneration()) {
            setWholeFileLock(descriptor_, F_UNLCK);
            closeLockDescriptor(descriptor_);
        }
        // Else the child's fork handler has closed it already.
        descriptor_ = -1;
    }
    if (cache_ != nullptr) {
        cache_->closed(*this);
    }
}

int LockFile::descriptor(LockPurpose purpose) {
    if (descriptor_ >= 0 && forkGeneration_ != lockForkGeneration()) {
        // Closed in this child after fork; the parent keeps its own, and with it its locks.
        close();
    }
    if (descriptor_ >= 0 && purpose == LockPurpose::write && !writable_) {
        close();
    }
    if (descriptor_ < 0) {
        const unsigned long generation = lockForkGeneration();
        const Opened opened = openForPurpose(path_, purpose);
        if (opened.descriptor < 0) {
            return -1;
        }
        // Anything but a regular file (a fifo, a device) would be locked without guarding
        // anyone.
        struct stat status;
        if (fstat(opened.descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            closeLockDescriptor(opened.descriptor);
            throw FileLockError(FileLockError::notARegularFile, path_);
        }
        descriptor_ = opened.descriptor;
        writable_ = opened.writable;
        device_ = status.st_dev;
        inode_ = status.st_ino;
        forkGeneration_ = generation;
    }
    if (cache_ != nullptr) {
        cache_->used(*this);
    }
    return descriptor_;
}

bool LockFile::stillNamedByPath() {
    if (openDescriptor() < 0) {
        return false;
    }
    // By name, not by the descriptor: a file renamed away keeps its link count, and only the
    // inode the name leads to now tells that it is no longer the lock file.
    struct stat status;
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        return true;
    }
    close();
    return false;
}

bool LockFile::existsAtPath() const {
    struct stat status;
    return lstat(path_.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace Pellux::Util
