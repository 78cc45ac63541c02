// An index from element path to element over one configuration document.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <unordered_map>

// Gives exactly what the document-order walk of findElement gives, in constant time once
// built. It is built on the second lookup into a document, so that a document parsed for one
// read costs no more than the walk. Every hit is checked against the element's chain of
// names, so a hash collision only ever sends a lookup back to the walk.
class ElementIndex {
  public:
    // The element of `normalisedPath` ("/daxo_vemrakit/A/B": spaces removed, UTF-8, no empty
    // segment) in `document`, or null.
    xmlNode* find(xmlDoc* document, const std::string& normalisedPath);
    // `element` was just added to the document, and no element of its path was there before.
    void added(const xmlNode* element);
    // The document changed in a way that may change what the walk gives, or was replaced.
    void clear();

  private:
    void build(xmlDoc* document);

    std::unordered_map<uint64_t, xmlNode*> elements_;
    bool built_ = false;
    unsigned lookups_ = 0;
};
