#include <cerrno>
#include <optional>
#include <utility>

#include "config/config_module.h"
#include "config/store_origin.h"
#include "support/file_lock.h"

namespace {

// A read without a lock that met a lock file made meanwhile is done once more, under it.
constexpr int unguardedReadAttempts = 2;

// The file the name led to when its status was read is not the one the open found: it was
// replaced or removed in between, or, on a network file system, its handle went stale.
bool wasReplacedMeanwhile(const ConfigFileReadError& failure) {
    return failure.error() == ESTALE || failure.error() == ENOENT;
}

}  // namespace

void ConfigModule::throwLockTimeout(const ConfigFile& file, int originLine) {
    throw DAXO::IOException(storeOrigin(originLine),
                            "Failed to lock configuration file: " + file.path);
}

CachedDocument& ConfigModule::documentFor(const ConfigKey& key, const ConfigFile& file) {
    return documentFor(key, file, readFileStamp(file.path));
}

CachedDocument& ConfigModule::documentFor(const ConfigKey& key, const ConfigFile& file,
                                          const FileStamp& current) {
    FileStamp stamp = current;
    if (file.cached == nullptr) {
        throw DAXO::NotFoundException(
            storeOrigin(284),
            std::string("Configuration file for configuration key '") + key.path + "' not found!");
    }
    CachedDocument& cached = *file.cached;
    for (int attempt = 1;; ++attempt) {
        if (cached.isCurrentFor(stamp)) {
            return cached;
        }
        // The stamp kept is the one of the very file parsed, so a replacement that lands
        // between the check above and the parse is noticed by the next operation.
        cached.drop();
        XmlDocument document;
        try {
            document = parseConfigFile(file.path, stamp);
        } catch (const ConfigFileReadError& failure) {
            // Only the content of a file makes it "not found": a file that could not be read
            // is a failure the host hears of, never a reason to fall back on its defaults.
            if (!wasReplacedMeanwhile(failure) || attempt >= staleHandleAttempts) {
                throw DAXO::IOException(
                    storeOrigin(307),
                    "Configuration file '" + file.path + "' could not be read: " + failure.what());
            }
            // Looked up again; a file that is gone by now fails there, as missing.
            stamp = readFileStamp(file.path);
            continue;
        }
        if (document == nullptr) {
            throw DAXO::NotFoundException(
                storeOrigin(307), "Configuration file '" + file.path + "' could not be opened!");
        }
        cached.replace(std::move(document), stamp);
        return cached;
    }
}

CachedDocument& ConfigModule::documentToRead(const ConfigKey& key, const ConfigFile& file,
                                             ReadLocking locking, int originLine) {
    using Pellux::Util::LockPurpose;
    if (locking == ReadLocking::whenParsing && file.cached != nullptr &&
        file.cached->isCurrentFor(readFileStamp(file.path))) {
        // Nothing is read from the file: no lock is needed.
        return *file.cached;
    }
    const LockPurpose purpose =
        locking == ReadLocking::always ? LockPurpose::read : LockPurpose::readWithoutCreating;
    for (int attempt = 1;; ++attempt) {
        std::optional<Pellux::Util::SharedFileLock> lock;
        takeLock(file, lock, originLine, purpose);
        const FileStamp stamp = readFileStamp(file.path);
        // A current document is read without parsing; the lock guards a parse only, so only
        // then must it be held on the lock file the path names now.
        const bool parses = file.cached == nullptr || !file.cached->isCurrentFor(stamp);
        if (parses && !lock->confirm(lockTimeLimit)) {
            throwLockTimeout(file, originLine);
        }
        // Without a lock (no lock file, and none can be made here) the file is read as it is:
        // writers replace it atomically, and the stamp tells any later change. A writer that
        // writes in place makes the lock file first, so a read that still finds none once it
        // is done saw no write in progress; one that finds one reads again under its lock.
        auto readAgain = [&] {
            if (!parses || !lock->lockFileAppeared()) {
                return false;
            }
            if (file.cached != nullptr) {
                file.cached->drop();
            }
            if (attempt >= unguardedReadAttempts) {
                throwLockTimeout(file, originLine);
            }
            return true;
        };
        CachedDocument* cached = nullptr;
        try {
            cached = &documentFor(key, file, stamp);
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
