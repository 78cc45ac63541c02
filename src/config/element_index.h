// An index of the elements of one configuration document, grown by the lookups made.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Gives exactly what the document-order walks of findElement and findNamedValueElement give.
// Nothing is built up front: the first lookup that passes through an element files that
// element's children by name (and, for the named value lookup, its named value elements by
// their "name" attribute), once. So a lookup costs what the children of the elements on its
// path cost the first time, and a hash lookup per segment after that; no lookup ever walks
// the document from its root, and a document read once is never indexed as a whole.
class ElementIndex {
  public:
    // The element of `normalisedPath` ("/daxo_vemrakit/A/B": spaces removed, UTF-8, no empty
    // segment) in `document`, or null.
    xmlNode* find(xmlDoc* document, const std::string& normalisedPath);
    // The first named value element below `parent` whose "name" attribute is `leaf` (UTF-8),
    // visiting the children as findNamedValueElement does; null when there is none.
    xmlNode* findNamedValue(xmlNode* parent, std::string_view leaf);
    // `element` was just appended as the last child of its parent.
    void added(const xmlNode* element);
    // `element` (with everything below it) is about to be unlinked from its parent and freed:
    // the index forgets it, so that no entry outlives its node, and keeps the rest. Costs what
    // the element's subtree costs to walk.
    void removing(const xmlNode* element);
    // The document changed in another way (elements removed), or was replaced.
    void clear();

  private:
    // Lets a text view look up a string key without a copy.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    // The children of one element that share a name, in document order.
    struct Namesakes {
        xmlNode* first = nullptr;
        std::vector<xmlNode*> later;
        xmlNode* at(size_t position) const;
    };
    struct Children {
        std::unordered_map<std::string_view, Namesakes> byName;
        bool namedValuesFiled = false;
        std::unordered_map<std::string, xmlNode*, TextHash, std::equal_to<>> namedValues;
    };
    Children& childrenOf(const xmlNode* element);
    static bool mayChangeNamedValues(const xmlNode* element);
    const Namesakes* namesakes(const xmlNode* parent, std::string_view name);

    std::unordered_map<const xmlNode*, Children> elements_;
};
