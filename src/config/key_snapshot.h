// What a watched subtree holds: its keys and their value texts, read from the files.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

// One key of a snapshot.
struct KeyValue {
    std::string hostPath;             // the key path in the host's code page
    std::optional<std::string> text;  // the "value" attribute's text (UTF-8); none without one
};

// The keys of a snapshot by their key path in UTF-8, in that order.
using KeySnapshot = std::map<std::string, KeyValue>;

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

    // Adds to `keys` the keys of the subtree that `document` holds, with their values, as reads
    // find them: the first of two elements with the same path, a plain element before a named
    // value element; elements in a namespace and names no key can reach are passed over.
    void collect(const xmlDoc* document, KeySnapshot& keys) const;

    // True when `fileName` is the file that `key` chooses among `fileNames`.
    bool isChosen(const KeyValue& key, const std::string& fileName,
                  const std::set<std::string>& fileNames) const;

  private:
    // True when the key path `path` (UTF-8, no spaces) is in the subtree, or above it (so
    // the walk must go on below it).
    bool isInSubtree(const std::string& path) const;
    bool leadsToSubtree(const std::string& path) const;
    void collectBelow(const xmlNode* element, const std::string& path, KeySnapshot& keys) const;

    std::string section_;
    std::string path_;  // UTF-8, spaces removed; empty for the whole section
};
