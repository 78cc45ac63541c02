// A configuration file of a module as its readers and writers name it, and how its lock is
// taken.
#pragma once

#include <optional>
#include <string>

#include "config/cached_document.h"
#include "config/lock_time_limit.h"

// A configuration file of a module: its path, and its cache entry, or null when the module's
// index does not hold it.
struct StoredFile {
    std::string path;
    CachedDocument* cached;
};

// Throws the DAXO::IOException of a lock of the file at `path` that did not come in time, with
// `originLine`.
[[noreturn]] void throwLockTimeout(const std::string& path, int originLine);

// Builds the lock object of `file` in `lock` (a Pellux::Util::SharedFileLock, with `purpose`,
// or an ExclusiveFileLock) and takes the lock, waiting at most the lock time limit: through
// the file's kept lock file, or through a lock file opened for the operation when the index
// does not hold the file (loading it fails then, as it must). Throws DAXO::IOException with
// `originLine` when the time runs out, and Pellux::Util::FileLockError when the lock file
// cannot be used.
template <class Lock, class... Purpose>
void takeLock(const StoredFile& file, std::optional<Lock>& lock, int originLine,
              Purpose... purpose) {
    if (file.cached != nullptr) {
        lock.emplace(file.cached->lockFile(), purpose...);
    } else {
        lock.emplace(file.path, purpose...);
    }
    if (!lock->lock(lockTimeLimit)) {
        throwLockTimeout(file.path, originLine);
    }
}
