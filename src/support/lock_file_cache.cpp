/*
 * Keeps open lock files in a doubly linked list threaded through their own newer_ and older_
 * fields. Using one moves it to the front, then closes idle ones from the back while over
 * capacity; each close() comes back through closed(), which unlinks the file and lowers count_.
 */
#include "support/lock_file_cache.h"

#include "support/lock_file.h"

namespace Pellux::Util {

void LockFileCache::unlink(LockFile& lockFile) {
    if (lockFile.newer_ != nullptr) {
        lockFile.newer_->older_ = lockFile.older_;
    } else {
        newest_ = lockFile.older_;
    }
    if (lockFile.older_ != nullptr) {
        lockFile.older_->newer_ = lockFile.newer_;
    } else {
        oldest_ = lockFile.newer_;
    }
    lockFile.newer_ = nullptr;
    lockFile.older_ = nullptr;
    lockFile.listed_ = false;
    --count_;
}

void LockFileCache::used(LockFile& lockFile) {
    if (newest_ == &lockFile) {
        return;
    }
    if (lockFile.listed_) {
        unlink(lockFile);
    }
    lockFile.older_ = newest_;
    if (newest_ != nullptr) {
        newest_->newer_ = &lockFile;
    }
    newest_ = &lockFile;
    if (oldest_ == nullptr) {
        oldest_ = &lockFile;
    }
    lockFile.listed_ = true;
    ++count_;
    // Held lock files are passed over: closing one would drop a lock in use.
    for (LockFile* candidate = oldest_; count_ > capacity_ && candidate != nullptr;) {
        // Read before close(), which ends in unlink() and clears the candidate's links.
        LockFile* newer = candidate->newer_;
        if (candidate != &lockFile && !candidate->held()) {
            candidate->close();
        }
        candidate = newer;
    }
}

void LockFileCache::closed(LockFile& lockFile) {
    // close() also reports files not on the list; unlinking one would null newest_ and oldest_ and
    // lower count_ wrongly.
    if (lockFile.listed_) {
        unlink(lockFile);
    }
}

}  // namespace Pellux::Util
