// Reads that trust the writers of a directory: a module made with CFG_OPTION_TRUSTED_WRITERS
// gives a cached document without a system call while the file's counter on the directory's
// generation page (support/generation_page.h) holds the value it had when the document was
// last found current by the exact path, and less than `exactCheckInterval` of the coarse
// monotonic clock has passed since.
//
// Every writer of the library moves the counter around its write; what moves no counter (a
// hand edit, another tool, a writer of another user who cannot write the page, a page replaced
// or removed) is seen by the exact path, taken at the latest by the first read that begins
// `exactCheckInterval` after the last one (plus one tick of the coarse clock, 4 ms at 250 Hz).
// The exact path then sees every change but a write through a shared mapping of the file,
// which it sees within its own 100 ms.
//
// Where the directory has no safe page and none can be made (see GenerationPage), the module
// reads by the exact path alone, as one made without the option does.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/coarse_clock.h"
#include "support/generation_page.h"

class CachedDocument;

// What a trusted reader keeps of one cached document: its counter on the page (null until a
// read took a slot for it, and for good when the page has none left), the counter's value when
// the document was last found current (odd, never a counter's settled value, while there is
// none), and when, in coarse monotonic nanoseconds.
struct TrustedStamp {
    const uint64_t* counter = nullptr;
    uint64_t generation = UINT64_MAX;
    int64_t checkedAt = 0;
    // The slot was taken, and afterwards no writer held the file's lock at one moment: every
    // writer that moves no counter for the file had ended by then.
    bool slotKnownToWriters = false;
    bool noSlot = false;
};

class TrustedReads {
  public:
    // How long a document found current is trusted on its counter alone.
    static constexpr int64_t exactCheckInterval = 20'000'000;

    // Trusted reads of `directory`'s files, or null where its page is refused or cannot be
    // made. Throws std::bad_alloc.
    static std::unique_ptr<TrustedReads> open(const std::string& directory);

    // True when `stamp`'s document may be given without a look at the file: no system call.
    static bool stillCurrent(const TrustedStamp& stamp) {
        return stamp.counter != nullptr &&
               Pellux::Util::loadGeneration(stamp.counter) == stamp.generation &&
               Pellux::Util::coarseMonotonicNanoseconds() - stamp.checkedAt < exactCheckInterval;
    }

    // What a read by the exact path noted before it began.
    struct Look {
        uint64_t generation = UINT64_MAX;
        int64_t at = 0;
    };
    // Call right before the exact path of `cached`: takes its slot where it has none, reads its
    // counter, and tests once for a writer that began before the slot was taken. `pageLost`
    // becomes true when the page is no longer the one mapped (checked at most once an
    // interval): the caller then drops this object and reads by the exact path alone.
    Look beforeExactRead(CachedDocument& cached, bool& pageLost);
    // The exact path found `cached`'s document current after `look`.
    static void foundCurrent(CachedDocument& cached, const Look& look);

  private:
    explicit TrustedReads(std::unique_ptr<Pellux::Util::GenerationPage> page)
        : page_(std::move(page)) {}

    std::unique_ptr<Pellux::Util::GenerationPage> page_;
    int64_t pageCheckedAt_ = 0;
};
