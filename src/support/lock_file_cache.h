// A bound on the lock files that are kept open.
#pragma once

#include <cstddef>

namespace Pellux::Util {

class LockFile;

// Keeps the lock files open through it to at most `capacity` descriptors, closing the least
// recently used one that no lock object holds when another is opened: a host that reads from
// many files keeps its descriptors for its own use. The lock files must unregister (their
// destructor does) before the cache goes. Not for use from several threads at once.
class LockFileCache {
  public:
    // Enough for every file a host works on at a time; a file used again after its
    // descriptor was closed costs one open.
    static constexpr std::size_t defaultCapacity = 32;

    explicit LockFileCache(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}
    LockFileCache(const LockFileCache&) = delete;
    LockFileCache& operator=(const LockFileCache&) = delete;

    // `lockFile` has an open descriptor and was just used: it becomes the most recently used,
    // and lock files beyond the capacity are closed, oldest first, except those held.
    void used(LockFile& lockFile);
    // `lockFile` closed its descriptor.
    void closed(LockFile& lockFile);

    std::size_t openCount() const { return count_; }

  private:
    void unlink(LockFile& lockFile);

    std::size_t capacity_;
    std::size_t count_ = 0;
    LockFile* newest_ = nullptr;
    LockFile* oldest_ = nullptr;
};

}  // namespace Pellux::Util
