#include "config/key_memo.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "config/cached_document.h"
#include "support/code_page.h"

namespace {

// Enough for the keys a host reads over and over; 512 entries take some 40 KiB.
constexpr size_t entryCount = 512;

}  // namespace

bool KeyMemo::Entry::knowsElement() const {
    // The document pointer as well as the generation: a document freed and another parsed at
    // its address is a new generation too, but the pointer is checked against the very
    // document that the element must belong to.
    return elementKnown && document == file->document().get() && generation == file->generation() &&
           codePage == Pellux::Util::codePageName();
}

void KeyMemo::Entry::found(const xmlNode* foundElement) {
    elementKnown = false;
    codePage = Pellux::Util::codePageName();
    element = foundElement;
    document = file->document().get();
    generation = file->generation();
    elementKnown = true;
}

KeyMemo::KeyMemo() = default;
KeyMemo::~KeyMemo() = default;

size_t KeyMemo::slotOf(uint32_t section, const char* path, size_t length) {
    return (std::hash<std::string_view>()(std::string_view(path, length)) + section) % entryCount;
}

KeyMemo::Entry* KeyMemo::find(uint32_t section, const char* path) {
    if (entries_ == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(path);
    Entry& entry = entries_[slotOf(section, path, length)];
    if (entry.file == nullptr || entry.section != section || entry.path.size() != length ||
        std::memcmp(entry.path.data(), path, length) != 0) {
        return nullptr;
    }
    return &entry;
}

KeyMemo::Entry& KeyMemo::remember(uint32_t section, const char* path, CachedDocument& file) {
    if (entries_ == nullptr) {
        entries_ = std::make_unique<Entry[]>(entryCount);
    }
    const size_t length = std::strlen(path);
    Entry& entry = entries_[slotOf(section, path, length)];
    // Emptied first: should the copy of the path throw, no entry names a file for it.
    entry.file = nullptr;
    entry.elementKnown = false;
    entry.path.assign(path, length);
    entry.section = section;
    entry.file = &file;
    return entry;
}
