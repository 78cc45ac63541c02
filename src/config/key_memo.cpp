#include "config/key_memo.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "config/cached_document.h"
#include "support/code_page.h"

namespace {

// The first table: room for the keys of a small host before any growth.
constexpr size_t initialSlotCount = 64;

}  // namespace

bool KeyMemo::Entry::knowsElement() const {
    // The document pointer as well as the generation: a document freed and another parsed at
    // its address is a new generation too, but the pointer is checked against the very
    // document that the element must belong to.
    // One comparison of the names, not a length and then the bytes.
    return elementKnown && document == file->document().get() && generation == file->generation() &&
           std::strcmp(codePage.c_str(), Pellux::Util::codePageName()) == 0;
}

void KeyMemo::Entry::found(const xmlNode* foundElement) {
    elementKnown = false;
    valueKnown = false;
    codePage = Pellux::Util::codePageName();
    element = foundElement;
    document = file->document().get();
    generation = file->generation();
    elementKnown = true;
}

bool KeyMemo::Entry::knowsValue() const {
    return valueKnown && edits == file->edits() && knowsElement();
}

void KeyMemo::Entry::valueRead(const Value& read) {
    value = read;
    edits = file->edits();
    valueKnown = true;
}

KeyMemo::KeyMemo() = default;
KeyMemo::~KeyMemo() = default;

size_t KeyMemo::hashOf(uint32_t section, const char* path, size_t length) {
    return std::hash<std::string_view>()(std::string_view(path, length)) ^ (size_t{section} << 1);
}

KeyMemo::Slot& KeyMemo::slotFor(size_t hash, uint32_t section, const char* path, size_t length) {
    const size_t mask = slots_.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask) {
        Slot& slot = slots_[index];
        if (slot.entry == nullptr) {
            return slot;
        }
        const Entry& entry = *slot.entry;
        if (slot.hash == hash && entry.section == section && entry.path.size() == length &&
            std::memcmp(entry.path.data(), path, length) == 0) {
            return slot;
        }
    }
}

void KeyMemo::grow() {
    std::vector<Slot> larger(slots_.empty() ? initialSlotCount : slots_.size() * 2);
    const size_t mask = larger.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.entry == nullptr) {
            continue;
        }
        size_t index = slot.hash & mask;
        while (larger[index].entry != nullptr) {
            index = (index + 1) & mask;
        }
        larger[index] = slot;
    }
    slots_.swap(larger);
}

KeyMemo::Entry* KeyMemo::find(uint32_t section, const char* path) {
    // A host reading one key over and over finds it without hashing its path.
    if (last_ != nullptr && last_->section == section &&
        std::strcmp(last_->path.c_str(), path) == 0) {
        return last_;
    }
    if (slots_.empty()) {
        return nullptr;
    }
    const size_t length = std::strlen(path);
    Entry* found = slotFor(hashOf(section, path, length), section, path, length).entry;
    if (found != nullptr) {
        last_ = found;
    }
    return found;
}

KeyMemo::Entry& KeyMemo::remember(uint32_t section, const char* path, CachedDocument& file) {
    const size_t length = std::strlen(path);
    const size_t hash = hashOf(section, path, length);
    if (!slots_.empty()) {
        if (Entry* known = slotFor(hash, section, path, length).entry) {
            known->elementKnown = false;
            known->file = &file;
            return *known;
        }
    }
    // Everything that can fail comes before the table changes.
    auto entry = std::make_unique<Entry>();
    entry->path.assign(path, length);
    entry->section = section;
    entry->file = &file;
    if (entries_.size() == entries_.capacity()) {
        entries_.reserve(entries_.empty() ? initialSlotCount / 2 : entries_.size() * 2);
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        grow();
    }
    Slot& slot = slotFor(hash, section, path, length);
    slot.hash = hash;
    slot.entry = entry.get();
    entries_.push_back(std::move(entry));
    last_ = slot.entry;
    return *slot.entry;
}
