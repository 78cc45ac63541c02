#include "config/trusted_reads.h"

#include <string_view>

#include "config/cached_document.h"
#include "support/lock_probe.h"

std::unique_ptr<TrustedReads> TrustedReads::open(const std::string& directory) {
    std::unique_ptr<Pellux::Util::GenerationPage> page =
        Pellux::Util::GenerationPage::open(directory, true);
    if (page == nullptr) {
        return nullptr;
    }
    std::unique_ptr<TrustedReads> reads(new TrustedReads(std::move(page)));
    reads->pageCheckedAt_ = coarseNow();
    return reads;
}

TrustedReads::Look TrustedReads::beforeExactRead(CachedDocument& cached, bool& pageLost) {
    Look look;
    look.at = coarseNow();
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
        const std::string& path = cached.path();
        const size_t slash = path.rfind('/');
        stamp.counter = page_->counterOf(
            std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1), true);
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
