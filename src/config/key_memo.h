// What the keys a module read resolved to, so that reading a key again resolves nothing.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>

class CachedDocument;

// A fixed number of entries, each chosen by the key's section and path: a key read again
// finds its entry without building a string or allocating; a key whose entry another key
// took is simply resolved again. Not for use from several threads at once.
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

        // True when `element` is what a lookup of the key in `file`'s document gives now.
        bool knowsElement() const;
        // `element` is what the lookup gave in `file`'s document as it is now. Throws
        // std::bad_alloc, and then knows no element.
        void found(const xmlNode* element);
    };

    KeyMemo();
    ~KeyMemo();

    // The entry of the key, or null when none was remembered (or another key took its place).
    Entry* find(uint32_t section, const char* path);
    // Remembers that the key's configuration file is `file`; its element is not known yet.
    Entry& remember(uint32_t section, const char* path, CachedDocument& file);

  private:
    static size_t slotOf(uint32_t section, const char* path, size_t length);

    std::unique_ptr<Entry[]> entries_;  // allocated on first remember
};
