#include "support/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "support/file_lock.h"

namespace Pellux::Util {
namespace {

constexpr char lockFileSuffix[] = ".lock";

// Counts the forks this process came out of, so that a descriptor opened before a fork is
// recognised in the child without a system call.
std::atomic<unsigned long> forkGeneration{0};

void countForkInChild() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

void watchForks() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, countForkInChild); });
}

}  // namespace

int setWholeFileLock(int descriptor, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    range.l_pid = 0;
    while (fcntl(descriptor, F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int openLockFile(const std::string& lockFilePath) {
    // Nothing ever writes a lock file, so it is never truncated: a name planted by someone
    // else must not let this open destroy what it points to, and O_NOFOLLOW refuses a
    // symbolic link altogether (ELOOP).
    // Opened without waiting: a fifo or device planted under the name must not block.
    int descriptor;
    do {
        descriptor =
            ::open(lockFilePath.c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw FileLockError(errno, lockFilePath);
    }
    // Anything but a regular file (a fifo, a device) would be locked without guarding anyone.
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw FileLockError(FileLockError::notARegularFile, lockFilePath);
    }
    return descriptor;
}

LockFile::LockFile(const std::string& configFilePath) : path_(configFilePath + lockFileSuffix) {
    watchForks();
}

LockFile::~LockFile() {
    close(forkGeneration_ == forkGeneration.load(std::memory_order_relaxed));
}

void LockFile::close(bool releaseLocks) {
    if (descriptor_ < 0) {
        return;
    }
    if (releaseLocks) {
        setWholeFileLock(descriptor_, F_UNLCK);
    }
    ::close(descriptor_);
    descriptor_ = -1;
}

int LockFile::descriptor() {
    const unsigned long generation = forkGeneration.load(std::memory_order_relaxed);
    if (descriptor_ >= 0 && forkGeneration_ != generation) {
        // The parent keeps its own descriptor of this open file, and with it the lock.
        close(false);
    }
    if (descriptor_ < 0) {
        descriptor_ = openLockFile(path_);
        forkGeneration_ = generation;
    }
    return descriptor_;
}

bool LockFile::stillNamedByPath() {
    struct stat status;
    if (descriptor_ >= 0 && fstat(descriptor_, &status) == 0 && status.st_nlink > 0) {
        return true;
    }
    close(true);
    return false;
}

}  // namespace Pellux::Util
