#include "support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/file_system_kind.h"
#include "support/lock_file_cache.h"
#include "support/path_parts.h"
#include "support/reader_writer_lock.h"
#include "support/registered_descriptors.h"
#include "support/server_status.h"
#include "support/stale_handle.h"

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

// Errors with which the system refuses to let this user write or create the lock file.
bool refusesWriting(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// The permission bits a lock file should have: read and write for its owner, and for the
// group and for others exactly where the configuration file lets them write (none while
// there is no configuration file). Whoever may open a lock file may lock it, and a shared
// lock kept for ever stops every writer: so no one who may only read the configuration file
// may open its lock file. Readers of that kind read without the lock (see LockFile).
mode_t lockFileMode(const std::string& configFilePath) {
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat status;
    if (stat(configFilePath.c_str(), &status) == 0) {
        if ((status.st_mode & S_IWGRP) != 0) {
            mode |= S_IRGRP | S_IWGRP;
        }
        if ((status.st_mode & S_IWOTH) != 0) {
            mode |= S_IROTH | S_IWOTH;
        }
    }
    return mode;
}

// The read bits of `mode` that are given to a class without its write bit.
mode_t readWithoutWrite(mode_t mode) {
    mode_t excess = 0;
    if ((mode & S_IRGRP) != 0 && (mode & S_IWGRP) == 0) {
        excess |= S_IRGRP;
    }
    if ((mode & S_IROTH) != 0 && (mode & S_IWOTH) == 0) {
        excess |= S_IROTH;
    }
    return excess;
}

// File systems whose flock(2) is a byte-range lock over the whole file at the server (NFS,
// unless mounted with local_lock=flock or all; SMB and CIFS): there the byte-range locks
// taken here already conflict with it, and a flock of our own on top would be a second
// byte-range lock of the same open file, which would merge with, and on unlock cut away,
// the first.
bool emulatesFlockByRangeLocks(int descriptor) {
    constexpr uint32_t emulating[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42};
    struct statfs fileSystem;
    if (fstatfs(descriptor, &fileSystem) != 0) {
        return true;
    }
    for (const uint32_t type : emulating) {
        if (static_cast<uint32_t>(fileSystem.f_type) == type) {
            return true;
        }
    }
    return false;
}

struct Opened {
    int descriptor = -1;
    // True when the lock file exists but this user may not open it for writing.
    bool lockedOut = false;
};

Opened openForPurpose(const std::string& path, const std::string& configFilePath,
                      LockPurpose purpose) {
    int error = 0;
    for (int attempt = 0; attempt < openAttempts; ++attempt) {
        int descriptor = openLockDescriptor(path, O_RDWR | openFlags, 0);
        if (descriptor >= 0) {
            return {descriptor, false};
        }
        error = errno;
        if (error == ENOENT) {
            if (purpose == LockPurpose::readWithoutCreating) {
                return {};
            }
            // A reader that may not write the configuration file makes no lock file: the
            // lock file would be its own, and it could then hold a lock on it for ever. It
            // reads as where none can be made, until a writer makes one.
            if (purpose == LockPurpose::read &&
                faccessat(AT_FDCWD, configFilePath.c_str(), W_OK, AT_EACCESS) != 0 &&
                errno != ENOENT) {
                return {};
            }
            // Created only where nothing is: an O_CREAT open of an existing file of someone
            // else in a sticky directory is refused under protected_regular, also for root.
            const mode_t mode = lockFileMode(configFilePath);
            descriptor = openLockDescriptor(path, O_RDWR | O_CREAT | O_EXCL | openFlags, mode);
            if (descriptor >= 0) {
                // The mode is set whatever the umask: a umask that takes the group's write
                // bit would shut out the group's writers, and one that leaves others' read
                // bit would let readers stop writers.
                ::fchmod(descriptor, mode);
                return {descriptor, false};
            }
            error = errno;
            if (error == EEXIST || isStaleHandle(error)) {
                continue;
            }
            if (purpose == LockPurpose::read && refusesWriting(error)) {
                return {};
            }
            break;
        }
        // Never through a read-only descriptor: a reader that may not write the lock file
        // reads without the lock, and so may not stop writers either.
        if (purpose != LockPurpose::write && refusesWriting(error)) {
            return {-1, true};
        }
        if (!isStaleHandle(error)) {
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
    : path_(configFilePath + lockFileSuffix), configFilePath_(configFilePath), cache_(cache) {}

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
            if (takesFlock_) {
                ::flock(descriptor_, LOCK_UN);
            }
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
    for (int attempt = 1; descriptor_ < 0; ++attempt) {
        const unsigned long generation = lockForkGeneration();
        const Opened opened = openForPurpose(path_, configFilePath_, purpose);
        lockedOut_ = opened.lockedOut;
        if (opened.descriptor < 0) {
            return -1;
        }
        struct stat status;
        if (fstat(opened.descriptor, &status) != 0) {
            const int error = errno;
            closeLockDescriptor(opened.descriptor);
            // The handle went stale as it was opened: the name leads to another file now.
            if (isStaleHandle(error) && attempt < staleHandleAttempts) {
                continue;
            }
            throw FileLockError(error, path_);
        }
        // Anything but a regular file (a fifo, a device) would be locked without guarding
        // anyone.
        if (!S_ISREG(status.st_mode)) {
            closeLockDescriptor(opened.descriptor);
            throw FileLockError(FileLockError::notARegularFile, path_);
        }
        // A lock file of ours made before its mode was chosen as above (or by hand) lets
        // readers open it who may not write: their read bits go. Not through a hard link,
        // which may be someone's file planted under the name.
        if (status.st_uid == geteuid() && status.st_nlink == 1 &&
            readWithoutWrite(status.st_mode) != 0) {
            ::fchmod(opened.descriptor, status.st_mode & 07777 & ~readWithoutWrite(status.st_mode));
        }
        descriptor_ = opened.descriptor;
        takesFlock_ = !emulatesFlockByRangeLocks(opened.descriptor);
        onNetwork_ = fileSystemKindOf(opened.descriptor) == FileSystemKind::network;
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
    // inode the name leads to now tells that it is no longer the lock file. A network file
    // system's client would answer from names it looked up before: the names of the
    // directory and of the lock file are asked of the server first, so that a directory moved
    // aside and replaced by another machine is noticed here too.
    if (onNetwork_) {
        const std::string directory = parentDirectoryOf(path_);
        struct stat ignored;
        revalidateDirectoryName(directory);
        serverStatus(directory, ignored);
    }
    struct stat status;
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        return true;
    }
    close();
    return false;
}

int LockFile::reassertWriteLock() {
    const int descriptor = openDescriptor();
    if (descriptor < 0) {
        return EBADF;
    }
    return setFileLock(descriptor, F_WRLCK, 1, 0);
}

bool LockFile::existsAtPath() const {
    struct stat status;
    return lstat(path_.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace Pellux::Util
