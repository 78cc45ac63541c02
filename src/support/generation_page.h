// A configuration directory's generation page: one small file, ".vemra-generations", mapped
// shared by every process of the library that reads or writes the directory, holding a counter
// for each configuration file that some reader asked to follow.
//
// Every writer of the library holds a file's exclusive lock while it changes the file and, where
// the directory has a page that is safe to map (below), moves the file's counter to an odd
// value before its rename or in-place write and to a higher even value after it
// (WriteGeneration). A reader that found the file current after loading an even counter may
// trust its copy while the counter still holds that value: any write of the library since
// changed it. An odd counter is a write under way or a writer that died in its midst; a reader
// then takes its exact path, until the file's next writer moves the counter on.
//
// Layout (4096 bytes, native byte order): the magic "VMRAGEN1", the slot count and the slot
// size as 32-bit numbers, padding to 64 bytes, then 252 slots of two 64-bit words: the hash of
// a configuration file's name (never 0; 0 marks a free slot) and its counter. A slot is taken
// by a reader, by compare-and-swap, and never freed; a file that finds no free slot has no
// counter, and readers take the exact path for it. A file's slot is found by linear probing
// from its hash; a lookup stops at the first free slot.
//
// Safety: a page is mapped only where no other user can change it under the mapping. The page
// must be a regular file with one link, owned by the process's effective user, writable by
// nobody else (no group or other write bit, which an ACL granting more also shows), exactly
// the page's size, opened without following a symbolic link and without blocking; its
// directory must belong to that user or root and be writable by no one else, or have the
// sticky bit (as /tmp), so that no other user can put another file in its place; both must lie on a
// local file system (a network file system's clients do not share one mapping). Whatever fails the
// checks is refused, and the caller reads as if there were no page. Only the page's owner or root
// can still shorten it, and a mapping of a shortened file faults (SIGBUS) on its next access, as a
// kill by them would end the process: stillInPlace() tells the reader to stop using a page that was
// shortened, replaced or removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Pellux::Util {

inline constexpr char generationPageName[] = ".vemra-generations";

class GenerationPage {
  public:
    // The page of `directory`, mapped, when it passes the checks above; created first, when
    // missing and `create` is set, in a way that never shows a page half written. Null when
    // there is none or it is refused. Never throws for a refusal; throws std::bad_alloc.
    static std::unique_ptr<GenerationPage> open(const std::string& directory, bool create);

    GenerationPage(const GenerationPage&) = delete;
    GenerationPage& operator=(const GenerationPage&) = delete;
    ~GenerationPage();

    // The counter of the configuration file named `name` (a name in the directory, not a
    // path), or null when it has none; with `take`, a free slot is taken for it. The counter
    // lives as long as this object.
    uint64_t* counterOf(std::string_view name, bool take);

    // True while the directory's page name still leads to this very file, whole, and it still
    // passes the checks. One lstat.
    bool stillInPlace() const;
    // True when the directory's page name leads to this very file (one lstat).
    bool isAt(const struct stat& status) const;

    static constexpr size_t size = 4096;

  private:
    GenerationPage(void* mapping, std::string path, dev_t device, ino_t inode);

    // The mapping alone is kept: no descriptor stays open.
    void* mapping_;
    std::string path_;
    dev_t device_;
    ino_t inode_;
};

// The value of a counter, as a reader compares it.
inline uint64_t loadGeneration(const uint64_t* counter) {
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(counter))
        .load(std::memory_order_acquire);
}

inline bool isSettled(uint64_t generation) {
    return (generation & 1) == 0;
}

// The counter of one configuration file of the directory moved to an odd value at
// construction, and to a higher even value at destruction, for a writer holding the file's
// exclusive lock: construct it before the file's bytes change, destroy it after they changed or
// failed to. Does nothing where the directory has no page that passes the checks, or the file
// no counter. Nested brackets of one file leave it settled when the inner one ends.
class WriteGeneration {
  public:
    WriteGeneration(GenerationPage* page, std::string_view name);
    WriteGeneration(WriteGeneration&& other) noexcept : counter_(other.counter_) {
        other.counter_ = nullptr;
    }
    WriteGeneration(const WriteGeneration&) = delete;
    WriteGeneration& operator=(const WriteGeneration&) = delete;
    ~WriteGeneration();

  private:
    uint64_t* counter_ = nullptr;
};

// The page a writer bumps, looked up again at each write so that a page made or replaced since
// the last is found: one lstat of its name when nothing changed.
class WriterPage {
  public:
    // No page is ever used for an empty `directory` (a network file system's, say).
    explicit WriterPage(std::string directory = {}) : directory_(std::move(directory)) {}

    // The directory's page as it is now, or null where it has none that passes the checks.
    // Never throws for a refusal.
    GenerationPage* current();

  private:
    std::string directory_;
    std::unique_ptr<GenerationPage> page_;
};

}  // namespace Pellux::Util
