#include "support/file_lock.h"

#include "support/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace Pellux::Util {

namespace {

constexpr const char* lockFileSuffix = ".lock";

// Waits between two attempts while another holder keeps the lock: short at first, so that a
// lock released at once is taken at once, then longer, so that a long wait costs little.
constexpr std::chrono::milliseconds firstBackOff(1);
constexpr std::chrono::milliseconds longestBackOff(10);

using Clock = std::chrono::steady_clock;

// strerror is not safe from several threads; the generic category gives the same text.
std::string systemMessage(int error) {
    if (error == FileLockError::notARegularFile) {
        return "Not a regular file";
    }
    return std::generic_category().message(error);
}

bool isConflict(int error) {
    return error == EAGAIN || error == EACCES;
}

Clock::time_point deadlineAfter(boost::posix_time::time_duration timeout) {
    const Clock::time_point now = Clock::now();
    if (timeout.is_pos_infinity()) {
        return Clock::time_point::max();
    }
    if (timeout.is_special() || timeout.is_negative()) {
        return now;
    }
    const std::chrono::microseconds wait(timeout.total_microseconds());
    const auto headroom =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
    return wait >= headroom ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace

FileLockError::FileLockError(int error, const std::string& lockFilePath)
    : std::runtime_error(systemMessage(error)), error_(error), lockFilePath_(lockFilePath) {}

FileLock::FileLock(const std::string& configFilePath)
    : ownLockFilePath_(configFilePath + lockFileSuffix),
      ownDescriptor_(openLockFile(ownLockFilePath_)) {}

FileLock::FileLock(LockFile& lockFile) : lockFile_(&lockFile) {}

FileLock::~FileLock() {
    // Released before anything is closed: a child forked meanwhile keeps the open file, and
    // with it a lock still set, alive after our close.
    // The descriptor the lock was taken on is open: nothing is opened here, so nothing throws.
    const int held = lockFile_ != nullptr ? lockFile_->openDescriptor() : ownDescriptor_;
    if (lockedType_ != 0 && held >= 0) {
        setWholeFileLock(held, F_UNLCK);
    }
    if (ownDescriptor_ >= 0) {
        // A close interrupted by a signal has still closed the descriptor on Linux: no retry.
        close(ownDescriptor_);
    }
}

const std::string& FileLock::lockFilePath() const {
    return lockFile_ != nullptr ? lockFile_->path() : ownLockFilePath_;
}

int FileLock::descriptor() {
    return lockFile_ != nullptr ? lockFile_->descriptor() : ownDescriptor_;
}

void FileLock::unlock() {
    if (const int error = setWholeFileLock(descriptor(), F_UNLCK); error != 0) {
        throw FileLockError(error, lockFilePath());
    }
    lockedType_ = 0;
}

bool FileLock::confirm(boost::posix_time::time_duration timeout) {
    if (lockFile_ == nullptr || lockFile_->stillNamedByPath()) {
        return true;
    }
    const short type = lockedType_;
    lockedType_ = 0;
    return lockUntil(type, timeout) && confirm(timeout);
}

bool FileLock::tryLockOnce(short type) {
    const int error = setWholeFileLock(descriptor(), type);
    if (error == 0) {
        lockedType_ = type;
        return true;
    }
    if (isConflict(error)) {
        return false;
    }
    throw FileLockError(error, lockFilePath());
}

bool FileLock::lockUntil(short type, boost::posix_time::time_duration timeout) {
    // The clock is read only once the lock was found taken: a free lock costs one call.
    if (tryLockOnce(type)) {
        return true;
    }
    // A steady clock: a change of the wall clock during the wait neither stretches nor cuts it.
    const Clock::time_point deadline = deadlineAfter(timeout);
    std::chrono::milliseconds backOff = firstBackOff;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // The last pause ends at the deadline, so one more attempt is made right there.
        std::this_thread::sleep_for(std::min<Clock::duration>(backOff, deadline - now));
        backOff = std::min(backOff * 2, longestBackOff);
        if (tryLockOnce(type)) {
            return true;
        }
    }
}

bool SharedFileLock::lock(boost::posix_time::time_duration timeout) {
    return lockUntil(F_RDLCK, timeout);
}

bool ExclusiveFileLock::lock(boost::posix_time::time_duration timeout) {
    return lockUntil(F_WRLCK, timeout) && confirm(timeout);
}

bool ExclusiveFileLock::tryLock() {
    return tryLockOnce(F_WRLCK) && confirm(boost::posix_time::time_duration(0, 0, 0));
}

}  // namespace Pellux::Util
