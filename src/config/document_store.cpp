#include "config/document_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "support/batch_record.h"
#include "support/coarse_clock.h"
#include "support/file_descriptor.h"
#include "support/file_entry.h"
#include "support/lock_probe.h"
#include "support/path_parts.h"
#include "support/stale_handle.h"

namespace {

// How long a document found current stays trusted on the directory's events alone.
constexpr int64_t quietBound = 100'000'000;

// A read without a lock that met a lock file made meanwhile is done once more, under it.
constexpr int unguardedReadAttempts = 2;

// The file the name led to when its status was read is not the one the open found: it was
// replaced or removed in between, or, on a network file system, its handle went stale.
bool wasReplacedMeanwhile(int error) {
    return error == ESTALE || error == ENOENT;
}

// True when the file at `path` is still the one with `stamp` and holds exactly `content`.
// Opened as a parse opens it. Any failure gives false: the parse that follows reports it.
bool holdsContent(const std::string& path, const FileStamp& stamp, const std::string& content) {
    try {
        Pellux::Util::FileDescriptor file(Pellux::Util::openFileEntry(
            Pellux::Util::findFileEntry(path), O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat status;
        if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !(stampOf(status) == stamp)) {
            return false;
        }
        char buffer[65536];
        size_t offset = 0;
        for (;;) {
            const ssize_t count =
                pread(file.get(), buffer, sizeof buffer, static_cast<off_t>(offset));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            const auto length = static_cast<size_t>(count);
            if (length == 0) {
                return offset == content.size();
            }
            if (length > content.size() - offset ||
                std::memcmp(buffer, content.data() + offset, length) != 0) {
                return false;
            }
            offset += length;
        }
    } catch (const std::system_error&) {
        return false;
    }
}

[[noreturn]] void throwNotIndexed(const char* keyPath) {
    throw DAXO::NotFoundException(storeOrigin(OriginLine::fileNotSaved),
                                  std::string("Configuration file for configuration key '") +
                                      (keyPath != nullptr ? keyPath : "") + "' not found!");
}

[[noreturn]] void throwUnparsable(const std::string& path) {
    throw DAXO::NotFoundException(storeOrigin(OriginLine::fileNotOpened),
                                  "Configuration file '" + path + "' could not be opened!");
}

}  // namespace

DocumentStore::DocumentStore(Pellux::Util::FileSystemKind fileSystem) : stamps_(fileSystem) {}

void DocumentStore::watchDirectory(const std::string& directory) {
    if (stamps_.fileSystem() != Pellux::Util::FileSystemKind::local) {
        // Another machine's changes raise no event here.
        return;
    }
    events_ = std::make_unique<Pellux::Util::FileEvents>(directory);
    writerPage_ = Pellux::Util::WriterPage(directory);
}

void DocumentStore::trustWriters(const std::string& directory) {
    if (stamps_.fileSystem() == Pellux::Util::FileSystemKind::local) {
        trusted_ = TrustedReads::open(directory);
    }
}

Pellux::Util::WriteGeneration DocumentStore::writing(const std::string& path) const {
    return Pellux::Util::WriteGeneration(writerPage_.current(), Pellux::Util::nameOf(path));
}

CachedDocument& DocumentStore::readTrusted(CachedDocument& cached, const char* keyPath,
                                           int originLine) {
    bool pageLost = false;
    const TrustedReads::Look look = trusted_->beforeExactRead(cached, pageLost);
    if (pageLost) {
        // Writers bump whatever page the name leads to now: this one may never move again.
        trusted_.reset();
        return read(cached, keyPath, originLine);
    }
    CachedDocument& current =
        isCurrentWithoutLock(cached)
            ? cached
            : readLocked(StoredFile{cached.path(), &cached}, keyPath, Locking::always, originLine);
    TrustedReads::foundCurrent(current, look);
    return current;
}

bool DocumentStore::isCurrentWithoutLock(CachedDocument& cached) const {
    // A document is read without a lock when no writer holds one and the file is still the
    // one parsed. That is as safe as a read under the shared lock: the lock only keeps a
    // reader from parsing a file that a writer is saving, and this read parses nothing. A save
    // that was under way when the test ran is seen as a held lock; one that began after it is
    // ordered after this read, unless it already shows in the stamp: a replacement gives the
    // path a new inode, or (with the inode number just freed) a later change time, and an
    // in-place write changes the change time before any of its bytes can be read. A proven
    // stamp is one that every such change alters. A foreign shared lock lets the read through,
    // as it does under the lock.
    //
    // Where the directory's events are followed, a document found current with its file's
    // inode watched stays current while no event comes in: every change above raises one
    // before it is done, and one still under way is ordered after this read. Events of the
    // directory's other files only send the read down the exact path once. What raises no
    // event (a write through a shared mapping, a directory above this one moved, a symbolic
    // link on the way to it set elsewhere) is seen by the exact path, taken at the latest
    // `quietBound` of the coarse monotonic clock after the last one.
    uint64_t epoch = 0;
    int64_t now = 0;
    if (events_ != nullptr) {
        epoch = events_->epoch();
        if (epoch != 0) {
            now = Pellux::Util::coarseMonotonicNanoseconds();
            if (cached.quietEpoch() == epoch && now - cached.quietSince() < quietBound &&
                cached.document() != nullptr) {
                return true;
            }
        }
    }
    const int lockFile = cached.lockFile().descriptor(Pellux::Util::LockPurpose::read);
    if (lockFile < 0 || Pellux::Util::writerHoldsLock(lockFile)) {
        return false;
    }
    if (stamps_.fileSystem() == Pellux::Util::FileSystemKind::local) {
        // Watched before the check, so that a write through another name after it shows.
        const bool watched = epoch != 0 && events_->watchFile(cached.path());
        // The stamp rule's own answer, without building an exception on the way.
        struct stat status;
        const bool current =
            stat(cached.path().c_str(), &status) == 0 && isCurrent(cached, stampOf(status));
        if (current && watched) {
            cached.setQuiet(epoch, now);
        }
        return current;
    }
    // On a network file system the stamp is asked of the server, and the lock test went to
    // the server too. Any failure leaves the decision to the read under the lock.
    try {
        return isCurrent(cached, stamps_.current(cached.path()));
    } catch (const std::exception&) {
        return false;
    }
}

bool DocumentStore::isCurrent(CachedDocument& cached, const FileStamp& stamp) const {
    if (cached.isCurrentFor(stamp)) {
        return true;
    }
    const std::string* content = cached.unconfirmedContent(stamp);
    if (content == nullptr) {
        return false;
    }
    // A batch that took effect changes what the file stands for without changing its bytes.
    // Its commit comes after every file's times were set, so a proven stamp sees it; one
    // confirmed by the bytes alone does not, and is read again while a record lies beside it.
    struct stat record;
    if (lstat((cached.path() + Pellux::Util::batchRecordSuffix).c_str(), &record) == 0 ||
        errno != ENOENT) {
        return false;
    }
    // The stamp was read so soon after the file's last change that a change within the same
    // clock tick would have left it as it is: only the bytes tell. That needs no lock: bytes
    // that match are the content of the file as it was before any write still under way.
    // Sampled before the stamp is read again with the bytes.
    const timespec sampled = StampRule::now();
    if (!holdsContent(cached.path(), stamp, *content)) {
        return false;
    }
    cached.confirmed(stamp, stamps_.proves(stamp, sampled));
    return true;
}

CachedDocument& DocumentStore::currentFor(const StoredFile& file, const char* keyPath,
                                          FileStamp stamp, timespec sampled, bool knownStale) {
    if (file.cached == nullptr) {
        throwNotIndexed(keyPath);
    }
    CachedDocument& cached = *file.cached;
    if (!knownStale && isCurrent(cached, stamp)) {
        return cached;
    }
    if (cached.failedFor(stamp)) {
        throwUnparsable(file.path);
    }
    // Dropped first: whatever the parse throws, nothing of the file's former content stays.
    cached.drop();
    XmlDocument document;
    std::optional<std::string> bytes;
    FileStamp parsed;
    std::string failure;
    const int error = Pellux::Util::retryStaleHandle(
        [&] {
            try {
                document = parseConfigFile(file.path, parsed, &bytes);
                return 0;
            } catch (const ConfigFileReadError& read) {
                failure = read.what();
                // Not a regular file: nothing a second look mends.
                return read.error() != 0 ? read.error() : EINVAL;
            }
        },
        [&](int failed) {
            if (!wasReplacedMeanwhile(failed)) {
                return false;
            }
            // Looked up again; a file that is gone by now fails there, as missing.
            sampled = StampRule::now();
            stamp = stamps_.current(file.path);
            return true;
        });
    if (error != 0) {
        // Only the content of a file makes it "not found": a file that could not be read is a
        // failure the host hears of, never a reason to fall back on its defaults.
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotOpened),
            "Configuration file '" + file.path + "' could not be read: " + failure);
    }
    if (document == nullptr) {
        if (stamps_.proves(stamp, sampled)) {
            cached.failed(stamp);
        }
        throwUnparsable(file.path);
    }
    // The stamp kept is the one of the very file parsed, so a replacement that lands between
    // the stamp above and the parse is noticed by the next operation.
    cached.replace(std::move(document), parsed, stamps_.proves(parsed, sampled), std::move(bytes));
    return cached;
}

CachedDocument& DocumentStore::documentUnderLock(const StoredFile& file, const char* keyPath) {
    const timespec sampled = StampRule::now();
    // A file missing on disk fails here, as the file-system error it is.
    return currentFor(file, keyPath, stamps_.current(file.path), sampled);
}

CachedDocument& DocumentStore::readUnderLock(const StoredFile& file, const char* keyPath,
                                             Pellux::Util::SharedFileLock& lock, int originLine) {
    const timespec sampled = StampRule::now();
    // A file missing on disk fails here, as the file-system error it is.
    const FileStamp stamp = stamps_.current(file.path);
    // A current document is read without parsing; the lock guards a parse only, so only then
    // must it be held on the lock file the path names now.
    if (file.cached != nullptr && isCurrent(*file.cached, stamp)) {
        return *file.cached;
    }
    if (!lock.confirm(lockTimeLimit)) {
        throwLockTimeout(file.path, originLine);
    }
    return currentFor(file, keyPath, stamp, sampled, true);
}

CachedDocument& DocumentStore::read(const StoredFile& file, const char* keyPath, Locking locking,
                                    int originLine) {
    using Pellux::Util::LockPurpose;
    if (file.cached != nullptr) {
        if (locking == Locking::always) {
            if (isCurrentWithoutLock(*file.cached)) {
                return *file.cached;
            }
        } else {
            const FileStamp stamp = stamps_.current(file.path);
            // Nothing is parsed: no lock is needed.
            if (isCurrent(*file.cached, stamp)) {
                return *file.cached;
            }
            if (file.cached->failedFor(stamp)) {
                throwUnparsable(file.path);
            }
        }
    }
    return readLocked(file, keyPath, locking, originLine);
}

CachedDocument& DocumentStore::readLocked(const StoredFile& file, const char* keyPath,
                                          Locking locking, int originLine) {
    using Pellux::Util::LockPurpose;
    const LockPurpose purpose =
        locking == Locking::always ? LockPurpose::read : LockPurpose::readWithoutCreating;
    for (int attempt = 1;; ++attempt) {
        std::optional<Pellux::Util::SharedFileLock> lock;
        if (file.cached != nullptr) {
            lock.emplace(file.cached->lockFile(), purpose);
        } else {
            lock.emplace(file.path, purpose);
        }
        if (!lock->lock(lockTimeLimit)) {
            throwLockTimeout(file.path, originLine);
        }
        const uint64_t generation = file.cached != nullptr ? file.cached->generation() : 0;
        // Without a lock (no lock file, and none can be made here) the file is read as it is:
        // writers replace it atomically, and the stamp tells any later change. A writer that
        // writes in place makes the lock file first, so a read that still finds none once it
        // is done saw no write in progress; one that finds one reads again under its lock.
        auto readAgain = [&] {
            const bool parsed = file.cached == nullptr || file.cached->generation() != generation;
            if (!parsed || !lock->lockFileAppeared()) {
                return false;
            }
            if (file.cached != nullptr) {
                file.cached->drop();
            }
            if (attempt >= unguardedReadAttempts) {
                throwLockTimeout(file.path, originLine);
            }
            return true;
        };
        CachedDocument* cached = nullptr;
        try {
            cached = &readUnderLock(file, keyPath, *lock, originLine);
        } catch (const DAXO::NotFoundException&) {
            if (readAgain()) {
                continue;
            }
            throw;
        }
        if (readAgain()) {
            continue;
        }
        lock->unlock();
        return *cached;
    }
}

void DocumentStore::saved(CachedDocument& cached, const struct stat& status, std::string bytes,
                          const timespec& sampledBefore) const {
    const FileStamp stamp = stampOf(status);
    cached.saved(stamp, stamps_.proves(stamp, sampledBefore), std::move(bytes));
}

XmlDocument parseForCopy(const std::string& path, const StampRule& stamps, FileStamp& stamp) {
    const timespec sampled = StampRule::now();
    XmlDocument document;
    FileStamp parsed;
    std::exception_ptr failure;
    const int error = Pellux::Util::retryStaleHandle([&] {
        try {
            document = parseConfigFile(path, parsed);
            return 0;
        } catch (const ConfigFileReadError& read) {
            failure = std::current_exception();
            return read.error() != 0 ? read.error() : EINVAL;
        }
    });
    if (error != 0) {
        std::rethrow_exception(failure);
    }
    stamp = document != nullptr && stamps.proves(parsed, sampled) ? parsed : FileStamp{};
    return document;
}
