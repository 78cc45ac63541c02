#include "support/reader_writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace Pellux::Util {

namespace {

// The two ranges of a lock file (see reader_writer_lock.h).
constexpr off_t turnstileStart = 0;
constexpr off_t turnstileLength = 1;
constexpr off_t lockStart = 1;
constexpr off_t toTheEnd = 0;

using Clock = std::chrono::steady_clock;

// At the turnstile a newcomer tries every millisecond, and the longer it has waited, the more
// often it tries (twice as often for each further stretch of waiting, down to the shortest
// pause): whoever has waited longest is the likeliest to pass next.
constexpr std::chrono::microseconds firstTurnstilePause(1000);
constexpr std::chrono::microseconds shortestPause(50);
constexpr std::chrono::milliseconds turnstileStretch(40);
// Past the turnstile only the next in line waits for the lock itself: it tries often, so
// that the lock does not stand idle once it is free.
constexpr std::chrono::microseconds lockPause(100);

// How long a writer that waited for the lock leaves the turnstile free before it takes the
// lock (see lockUntil).
constexpr std::chrono::microseconds foreignWaiterWindow(200);

// How often confirm() follows a lock file replaced under it before it gives up.
constexpr int confirmAttempts = 8;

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

std::chrono::microseconds turnstilePause(Clock::duration waited) {
    const auto stretches = waited / turnstileStretch;
    if (stretches >= 16) {
        return shortestPause;
    }
    return std::max(shortestPause, firstTurnstilePause / (1 << stretches));
}

// The time a lock attempt may take. The clock is read only once a range is found taken: a
// lock that is free costs no clock reading.
class Waiting {
  public:
    Waiting(boost::posix_time::time_duration timeout, bool wait) : timeout_(timeout), wait_(wait) {}

    // After a failed attempt: false when the time is up (or no waiting was asked for), else
    // pauses before the next attempt and gives true.
    bool pause(bool atTurnstile) {
        if (!wait_) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            begun_ = now;
            deadline_ = deadlineAfter(timeout_);
        }
        if (now >= deadline_) {
            return false;
        }
        const Clock::duration pause = atTurnstile ? Clock::duration(turnstilePause(now - begun_))
                                                  : Clock::duration(lockPause);
        // The last pause ends at the deadline, so one more attempt is made right there.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline_ - now));
        return true;
    }

  private:
    boost::posix_time::time_duration timeout_;
    bool wait_;
    bool started_ = false;
    Clock::time_point begun_;
    Clock::time_point deadline_;
};

// Takes `type` on the range, trying as long as `waiting` allows: true when taken, false when
// the time ran out. Throws FileLockError when the system refuses.
bool takeRange(int descriptor, const std::string& path, short type, off_t start, off_t length,
               Waiting& waiting, bool atTurnstile) {
    for (;;) {
        const int error = setFileLock(descriptor, type, start, length);
        if (error == 0) {
            return true;
        }
        if (!isConflict(error)) {
            throw FileLockError(error, path);
        }
        if (!waiting.pause(atTurnstile)) {
            return false;
        }
    }
}

// Takes the lock file's flock(2) lock, shared or exclusive as `type`, trying as long as
// `waiting` allows: true when taken (or where the file system has no flock at all), false
// when the time ran out. Throws FileLockError when the system refuses.
bool takeFlock(int descriptor, const std::string& path, short type, Waiting& waiting) {
    const int operation = (type == F_WRLCK ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (::flock(descriptor, operation) == 0) {
            return true;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == ENOLCK || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            return true;
        }
        if (error != EWOULDBLOCK) {
            throw FileLockError(error, path);
        }
        if (!waiting.pause(false)) {
            return false;
        }
    }
}

// True when someone else holds a lock on the lock range that a writer must wait for. Throws
// FileLockError when the system refuses the query.
bool lockRangeHeld(int descriptor, const std::string& path) {
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = lockStart;
    range.l_len = toTheEnd;
    while (fcntl(descriptor, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) {
            throw FileLockError(errno, path);
        }
    }
    return range.l_type != F_UNLCK;
}

// With the turnstile held, takes the write lock as long as `waiting` allows: true when taken,
// false when the time ran out (the turnstile may then be held or not).
//
// A program that waits in F_SETLKW for the whole lock file needs the turnstile and the lock
// free at once, which a queue of writers that always holds the turnstile never leaves. So a
// writer that had to wait for the lock, and finds it free now, lets go of the turnstile once
// for a moment before it takes the lock: such a waiter, woken by the kernel as the turnstile
// comes free, takes the whole file then. The writer comes back to the turnstile with the
// priority its wait has earned.
bool takeLockAtTurnstile(int descriptor, const std::string& path, Waiting& waiting) {
    for (bool windowLeft = false;;) {
        bool waited = false;
        while (lockRangeHeld(descriptor, path)) {
            waited = true;
            if (!waiting.pause(false)) {
                return false;
            }
        }
        if (waited && !windowLeft) {
            windowLeft = true;
            setFileLock(descriptor, F_UNLCK, turnstileStart, turnstileLength);
            std::this_thread::sleep_for(foreignWaiterWindow);
            if (!takeRange(descriptor, path, F_WRLCK, turnstileStart, turnstileLength, waiting,
                           true)) {
                return false;
            }
            continue;
        }
        return takeRange(descriptor, path, F_WRLCK, lockStart, toTheEnd, waiting, false);
    }
}

// Lets go of the turnstile when the lock is taken, and also when taking it failed or threw.
class TurnstilePassage {
  public:
    explicit TurnstilePassage(int descriptor) : descriptor_(descriptor) {}
    TurnstilePassage(const TurnstilePassage&) = delete;
    TurnstilePassage& operator=(const TurnstilePassage&) = delete;
    ~TurnstilePassage() { setFileLock(descriptor_, F_UNLCK, turnstileStart, turnstileLength); }

  private:
    int descriptor_;
};

}  // namespace

FileLockError::FileLockError(int error, const std::string& lockFilePath)
    : std::runtime_error(systemMessage(error)), error_(error), lockFilePath_(lockFilePath) {}

FileLock::FileLock(const std::string& configFilePath, LockPurpose purpose)
    : ownLockFile_(std::make_unique<LockFile>(configFilePath)),
      lockFile_(ownLockFile_.get()),
      purpose_(purpose) {
    // Opened here, so that a lock file that cannot be used fails the construction.
    lockFile_->descriptor(purpose_);
    lockFile_->hold();
}

FileLock::FileLock(LockFile& lockFile, LockPurpose purpose)
    : lockFile_(&lockFile), purpose_(purpose) {
    lockFile_->hold();
}

FileLock::~FileLock() {
    // Released before anything is closed: a child forked meanwhile keeps the open file, and
    // with it a lock still set, alive after our close. The descriptor the lock was taken on
    // is open (and none in a child after fork): nothing is opened here, so nothing throws.
    const int held = lockFile_->openDescriptor();
    if (locked_ && guarded_ && held >= 0) {
        releaseOn(held);
    }
    lockFile_->release();
}

void FileLock::unlock() {
    if (locked_ && guarded_) {
        const int descriptor = lockFile_->openDescriptor();
        const int error = descriptor >= 0 ? releaseOn(descriptor) : EBADF;
        if (error != 0) {
            throw FileLockError(error, lockFile_->path());
        }
    }
    locked_ = false;
    guarded_ = false;
}

int FileLock::releaseOn(int descriptor) {
    if (lockFile_->takesFlock()) {
        ::flock(descriptor, LOCK_UN);
    }
    return setFileLock(descriptor, F_UNLCK, lockStart, toTheEnd);
}

bool FileLock::confirm(boost::posix_time::time_duration timeout) {
    for (int attempt = 0; attempt < confirmAttempts; ++attempt) {
        if (!locked_) {
            return false;
        }
        if (!guarded_ || lockFile_->stillNamedByPath()) {
            return true;
        }
        // The lock file was left, and with it the lock.
        locked_ = false;
        if (!lockUntil(lockedType_, timeout)) {
            return false;
        }
    }
    return false;
}

bool FileLock::lockUntil(short type, boost::posix_time::time_duration timeout, bool wait) {
    const int descriptor = lockFile_->descriptor(purpose_);
    lockedType_ = type;
    if (descriptor < 0) {
        locked_ = true;
        guarded_ = false;
        return true;
    }
    const std::string& path = lockFile_->path();
    // A steady clock: a change of the wall clock during the wait neither stretches nor cuts it.
    Waiting waiting(timeout, wait);
    if (!takeRange(descriptor, path, type, turnstileStart, turnstileLength, waiting, true)) {
        return false;
    }
    {
        TurnstilePassage passage(descriptor);
        // A writer keeps the turnstile until it holds the lock: readers that come after it
        // wait at the turnstile, so that readers never keep a writer out for long. A reader
        // only passes it: readers queue behind a waiting writer, never in front of one.
        if (type == F_WRLCK && !takeLockAtTurnstile(descriptor, path, waiting)) {
            return false;
        }
    }
    if (type != F_WRLCK &&
        !takeRange(descriptor, path, type, lockStart, toTheEnd, waiting, false)) {
        return false;
    }
    // Programs that lock the lock file with flock(2) are kept out (and waited for) too.
    // Taken after the byte-range lock by every lock object, so two of ours never wait for
    // each other in a circle.
    if (lockFile_->takesFlock()) {
        bool taken = false;
        try {
            taken = takeFlock(descriptor, path, type, waiting);
        } catch (...) {
            setFileLock(descriptor, F_UNLCK, lockStart, toTheEnd);
            throw;
        }
        if (!taken) {
            setFileLock(descriptor, F_UNLCK, lockStart, toTheEnd);
            return false;
        }
    }
    locked_ = true;
    guarded_ = true;
    return true;
}

SharedFileLock::SharedFileLock(const std::string& configFilePath, LockPurpose purpose)
    : FileLock(configFilePath, purpose) {}

SharedFileLock::SharedFileLock(LockFile& lockFile, LockPurpose purpose)
    : FileLock(lockFile, purpose) {}

bool SharedFileLock::lock(boost::posix_time::time_duration timeout) {
    return lockUntil(F_RDLCK, timeout);
}

bool SharedFileLock::lockFileAppeared() const {
    return !guarded() && !lockFile().lockedOut() && lockFile().existsAtPath();
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& configFilePath)
    : FileLock(configFilePath, LockPurpose::write) {}

ExclusiveFileLock::ExclusiveFileLock(LockFile& lockFile) : FileLock(lockFile, LockPurpose::write) {}

bool ExclusiveFileLock::lock(boost::posix_time::time_duration timeout) {
    return lockUntil(F_WRLCK, timeout) && confirm(timeout);
}

bool ExclusiveFileLock::tryLock() {
    const boost::posix_time::time_duration now(0, 0, 0);
    return lockUntil(F_WRLCK, now, false) && confirm(now);
}

}  // namespace Pellux::Util
