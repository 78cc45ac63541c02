#include "config/trusted_reads.h"

#include "config/cached_document.h"
#include "support/lock_probe.h"
#include "support/path_parts.h"

std::unique_ptr<TrustedReads> TrustedReads::open(const std::string& directory) {
    std::unique_ptr<Pellux::Util::GenerationPage> page =
        Pellux::Util::GenerationPage::open(directory, true);
    if (page == nullptr) {
        return nullptr;
    }
    std::unique_ptr<TrustedReads> reads(new TrustedReads(std::move(page)));
    reads->pageCheckedAt_ = Pellux::Util::coarseMonotonicNanoseconds();
    return reads;
}

TrustedReads::Look TrustedReads::beforeExactRead(CachedDocument& cached, bool& pageLost) {
    Look look;
    look.at = Pellux::Util::coarseMonotonicNanoseconds();
    if (look.at - pageCheckedAt_ >= exactCheckInterval) {
        if (!page_->stillInPlace()) {
            pageLost = true;
            return look;
        }
        pageCheckedAt_ = look.at;
    }
    TrustedStamp& stamp = cached.trustedStamp();
    if (stamp.counter == nullptr) {
        if (stamp.noSlot) {
            return look;
        }
        stamp.counter = page_->counterOf(Pellux::Util::nameOf(cached.path()), true);
        if (stamp.counter == nullptr) {
            stamp.noSlot = true;
            return look;
        }
    }
    const uint64_t generation = Pellux::Util::loadGeneration(stamp.counter);
    if (!Pellux::Util::isSettled(generation)) {
        return look;
    }
    if (!stamp.slotKnownToWriters) {
        // A writer that looked for the slot before it was taken moves no counter: its write is
        // trusted to no one until a moment when no writer holds the lock, which every writer
        // after it takes after the slot was there to find.
        const int lockFile = cached.lockFile().descriptor(Pellux::Util::LockPurpose::read);
        if (lockFile < 0 || Pellux::Util::writerHoldsLock(lockFile)) {
            return look;
        }
        stamp.slotKnownToWriters = true;
    }
    look.generation = generation;
    return look;
}

void TrustedReads::foundCurrent(CachedDocument& cached, const Look& look) {
    TrustedStamp& stamp = cached.trustedStamp();
    if (cached.document() == nullptr) {
        return;
    }
    stamp.generation = look.generation;
    stamp.checkedAt = look.at;
}
