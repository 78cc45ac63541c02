// What a watched subtree holds: its keys and their value texts, read from the files.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The keys of the subtree that one file holds, each with its value text, by key path (UTF-8)
// in byte order, each path once. Paths and texts are kept in one block beside an array of
// sixteen bytes a key, so a snapshot costs a small part of the document it was read from.
class KeySnapshot {
  public:
    // One key: its path, and the "value" attribute's text (UTF-8), none without one. The views
    // point into the snapshot and live as long as it is not changed.
    struct Key {
        std::string_view path;
        std::optional<std::string_view> text;
    };

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Key operator[](size_t index) const;
    // The key of `path`, or none.
    std::optional<Key> find(std::string_view path) const;

    // Adds a key while the snapshot is built; a path given twice keeps its first text.
    // finish() must follow before the snapshot is read. Throws std::bad_alloc, and
    // std::length_error for a path or text of 4 GiB or more.
    void add(std::string_view path, std::optional<std::string_view> text);
    // Orders the keys added and keeps the first of each path.
    void finish();
    // Makes room for about as many keys and texts as `other` holds.
    void reserveLike(const KeySnapshot& other);

  private:
    static constexpr uint32_t noText = UINT32_MAX;
    struct Entry {
        uint64_t offset;  // of the path in texts_; its text follows it
        uint32_t pathLength;
        uint32_t textLength;  // noText without a text
    };
    std::string_view pathOf(const Entry& entry) const {
        return std::string_view(texts_).substr(entry.offset, entry.pathLength);
    }

    std::string texts_;
    std::vector<Entry> entries_;
};

// A key with the keys below it, in one section.
class WatchedKey {
  public:
    // The subtree of `keyPath` (host's code page; the whole section when null or empty) in
    // `section` ("Personal" or "Shared"). Spaces in the path are not compared, as a key's
    // element name has none. Throws what the code page conversion throws.
    WatchedKey(const char* section, const char* keyPath);

    const std::string& section() const { return section_; }

    // True when `fileName` is a configuration file of the section that can hold keys of the
    // subtree: the section's own file, and a further file whose key segments and the watched
    // key's agree as far as both go.
    bool mayBeHeldIn(const std::string& fileName) const;

    // The keys of the subtree that `document` holds, with their values, as reads find them:
    // the first of two elements with the same path, a plain element before a named value
    // element; elements in a namespace and names no key can reach are passed over. Throws
    // std::bad_alloc. `like`, when given, is an earlier snapshot of the file, whose size
    // the new one is likely to have.
    KeySnapshot collect(const xmlDoc* document, const KeySnapshot* like = nullptr) const;

    // The name of the file that the key of `path` (UTF-8) chooses among `fileNames`. Throws
    // what the code page conversion throws.
    std::string chosenFile(std::string_view path, const std::set<std::string>& fileNames) const;

  private:
    // True when the key path `path` (UTF-8, no spaces) is in the subtree, or above it (so
    // the walk must go on below it).
    bool isInSubtree(std::string_view path) const;
    bool leadsToSubtree(std::string_view path) const;
    void collectBelow(const xmlNode* element, std::string& path, KeySnapshot& keys) const;

    std::string section_;
    std::string path_;  // UTF-8, spaces removed; empty for the whole section
};
