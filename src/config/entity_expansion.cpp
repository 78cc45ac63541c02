/*
 * Estimates how much text the entity references of a parsed tree stand for, without expanding any
 * of them. The tree is walked with an explicit stack of sibling lists, and each reference found
 * adds the size of its entity to a total, nested references included. Sizes are remembered per
 * entity, so a second reference costs one hash lookup. The walk stops as soon as the total passes
 * the limit.
 */
#include "config/entity_expansion.h"

#include <libxml/entities.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t allowedExpansion = 1000000;
constexpr size_t allowedFactor = 10;
// Bounds the recursion of sizeOf. An entity that refers to itself has no remembered size while it
// is being measured, so only this depth ends the descent.
constexpr int deepestNesting = 40;

// Sums stick at SIZE_MAX instead of wrapping round to a small number that would pass the limit.
size_t saturatingAdd(size_t left, size_t right) {
    return left > SIZE_MAX - right ? SIZE_MAX : left + right;
}

class EntityExpansion {
  public:
    explicit EntityExpansion(xmlDoc* document) : document_(document) {}

    // The text that `name` expands to, its nested references included.
    size_t sizeOf(const xmlChar* name, int depth) {
        const xmlEntity* entity = xmlGetDocEntity(document_, name);
        if (entity == nullptr || entity->content == nullptr) {
            return 0;  // undeclared, or external and never loaded: expands to nothing
        }
        if (auto known = sizes_.find(entity); known != sizes_.end()) {
            return known->second;
        }
        if (depth > deepestNesting) {
            // The largest size carries through every saturating sum above it, so the entities that
            // led here are remembered as that large too.
            return SIZE_MAX;
        }
        const std::string content(reinterpret_cast<const char*>(entity->content));
        // Starts from the raw content, so the characters of a nested reference count as well as
        // its expansion. With b as "hello" and a as "x&b;", a comes to 4 + 5 = 9, though it
        // expands to 6 characters: the estimate errs upwards.
        size_t size = content.size();
        for (size_t at = content.find('&'); at != std::string::npos;
             at = content.find('&', at + 1)) {
            const size_t end = content.find(';', at);
            // A character reference such as "&#65;" names no entity, and its own characters are
            // already counted.
            if (end == std::string::npos || content[at + 1] == '#') {
                continue;
            }
            const std::string reference = content.substr(at + 1, end - at - 1);
            size = saturatingAdd(size, sizeOf(BAD_CAST reference.c_str(), depth + 1));
        }
        sizes_[entity] = size;
        return size;
    }

  private:
    xmlDoc* document_;
    std::unordered_map<const xmlEntity*, size_t> sizes_;
};

bool declaresEntities(const xmlDoc* document) {
    const xmlDtd* subset = document->intSubset;
    return subset != nullptr && subset->entities != nullptr &&
           xmlHashSize(static_cast<xmlHashTablePtr>(subset->entities)) > 0;
}

}  // namespace

bool expandsBeyondLimit(xmlDoc* document, size_t fileSize) {
    if (!declaresEntities(document)) {
        return false;
    }
    // The larger bound applies: a file of 50,000 bytes may expand to 1,000,000, one of 300,000 to
    // 3,000,000. The division keeps the product from overflowing.
    const size_t limit =
        std::max(allowedExpansion,
                 fileSize > SIZE_MAX / allowedFactor ? SIZE_MAX : fileSize * allowedFactor);
    EntityExpansion expansion(document);
    size_t total = 0;
    // Every node of the tree, attribute values included, without recursion.
    std::vector<xmlNode*> pending{xmlDocGetRootElement(document)};
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        for (; node != nullptr; node = node->next) {
            if (node->type == XML_ENTITY_REF_NODE) {
                total = saturatingAdd(total, expansion.sizeOf(node->name, 0));
                if (total > limit) {
                    return true;
                }
                // Its children are not followed: libxml2 points them at the entity's declaration,
                // whose text sizeOf has just counted.
                continue;
            }
            if (node->type == XML_ELEMENT_NODE) {
                // Attributes hang off properties, not children, so their values need a push of
                // their own. An empty value pushes null, which the sibling loop passes over.
                for (xmlAttr* attribute = node->properties; attribute != nullptr;
                     attribute = attribute->next) {
                    pending.push_back(attribute->children);
                }
            }
            if (node->children != nullptr && node->type != XML_ENTITY_DECL) {
                pending.push_back(node->children);
            }
        }
    }
    return false;
}
