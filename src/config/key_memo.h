// What the keys a module read resolved to, so that reading a key again resolves nothing.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CachedDocument;

// One entry for every key the module has read, found by the key's section and path: a key
// read again finds its entry without building a string or allocating, however many other
// keys were read in between. The table grows with the keys read (some 100 bytes a key), so
// what bounds it is the host's key set, not collisions. Not for use from several threads at
// once.
class KeyMemo {
  public:
    struct Entry {
        uint32_t section = 0;
        std::string path;
        // The key's configuration file; never changes for a key, as the module's index does not.
        CachedDocument* file = nullptr;
        // The key's element (null: the key is missing), valid while `document` is the file's
        // cached document and `generation` its generation, and while the host's code page,
        // through which the key's path became element names, is `codePage`.
        const xmlNode* element = nullptr;
        const xmlDoc* document = nullptr;
        uint64_t generation = 0;
        std::string codePage;
        bool elementKnown = false;

        // What the element's value was when `file`'s document had `edits` (see
        // CachedDocument::edits), read once so that reading it again parses nothing: valid
        // while the element is known and the count stays.
        struct Value {
            // The element has a "value" attribute.
            bool present = false;
            // Its text where the document keeps it whole (NUL-terminated, `length` bytes), or
            // null when it must be put together at each read.
            const char* text = nullptr;
            size_t length = 0;
            // The text read as an integer, when it is one.
            bool isInteger = false;
            int32_t integer = 0;
            // The text is the host's as it is (see fromUtf8LeavesUnchanged).
            bool hostsAsIs = false;
        };
        Value value;
        uint64_t edits = 0;
        bool valueKnown = false;

        // True when `element` is what a lookup of the key in `file`'s document gives now.
        bool knowsElement() const;
        // `element` is what the lookup gave in `file`'s document as it is now. Throws
        // std::bad_alloc, and then knows no element.
        void found(const xmlNode* element);
        // True when `value` is what the element holds now (which implies knowsElement).
        bool knowsValue() const;
        // `read` is what the known element holds in `file`'s document as it is now.
        void valueRead(const Value& read);
    };

    KeyMemo();
    ~KeyMemo();

    // The entry of the key, or null when none was remembered. An entry stays where it is
    // for the memo's life.
    Entry* find(uint32_t section, const char* path);
    // Remembers that the key's configuration file is `file`; its element is not known yet.
    // Throws std::bad_alloc, and then remembers nothing new.
    Entry& remember(uint32_t section, const char* path, CachedDocument& file);

  private:
    // An open-addressed slot: the entry's hash beside it, so that a probe compares paths only
    // where the hashes agree.
    struct Slot {
        size_t hash = 0;
        Entry* entry = nullptr;
    };

    static size_t hashOf(uint32_t section, const char* path, size_t length);
    // The slot holding the key, or the empty slot where it would go.
    Slot& slotFor(size_t hash, uint32_t section, const char* path, size_t length);
    // Doubles the table, keeping every entry. Throws std::bad_alloc, leaving it as it was.
    void grow();

    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Slot> slots_;  // a power of two in size, at most half full; empty at first
    // The entry found or remembered last, or null.
    Entry* last_ = nullptr;
};
