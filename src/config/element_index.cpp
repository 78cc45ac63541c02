#include "config/element_index.h"

#include <functional>
#include <string_view>
#include <vector>

#include "config/element_lookup.h"

namespace {

uint64_t hashOf(std::string_view path) {
    return std::hash<std::string_view>()(path);
}

bool isPlainElement(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr;
}

// True when the chain of names from the root element down to `element` spells the path.
bool spells(const xmlNode* element, std::string_view path) {
    for (const xmlNode* node = element; node != nullptr && node->type != XML_DOCUMENT_NODE;
         node = node->parent) {
        if (!isPlainElement(node)) {
            return false;
        }
        const std::string_view name(reinterpret_cast<const char*>(node->name));
        if (path.size() < name.size() + 1 || path.substr(path.size() - name.size()) != name ||
            path[path.size() - name.size() - 1] != '/') {
            return false;
        }
        path.remove_suffix(name.size() + 1);
    }
    return path.empty();
}

std::string pathOf(const xmlNode* element) {
    std::string path;
    for (const xmlNode* node = element; node != nullptr && node->type != XML_DOCUMENT_NODE;
         node = node->parent) {
        path.insert(0, reinterpret_cast<const char*>(node->name));
        path.insert(path.begin(), '/');
    }
    return path;
}

}  // namespace

xmlNode* ElementIndex::find(xmlDoc* document, const std::string& normalisedPath) {
    if (!built_ && ++lookups_ >= 2) {
        build(document);
    }
    if (built_) {
        auto entry = elements_.find(hashOf(normalisedPath));
        if (entry == elements_.end()) {
            return nullptr;
        }
        if (spells(entry->second, normalisedPath)) {
            return entry->second;
        }
    }
    return findNormalisedElement(document, normalisedPath);
}

void ElementIndex::added(const xmlNode* element) {
    if (built_) {
        elements_.emplace(hashOf(pathOf(element)), const_cast<xmlNode*>(element));
    }
}

void ElementIndex::clear() {
    elements_.clear();
    built_ = false;
    lookups_ = 0;
}

void ElementIndex::build(xmlDoc* document) {
    elements_.clear();
    xmlNode* root = xmlDocGetRootElement(document);
    if (root == nullptr || !isPlainElement(root)) {
        built_ = true;
        return;
    }
    // Pre-order, so that of several elements with one path the first in document order stays.
    std::string path(1, '/');
    path += reinterpret_cast<const char*>(root->name);
    elements_.emplace(hashOf(path), root);
    struct Level {
        xmlNode* next;
        size_t pathLength;
    };
    std::vector<Level> levels{{root->children, path.size()}};
    while (!levels.empty()) {
        Level& level = levels.back();
        xmlNode* node = level.next;
        if (node == nullptr) {
            levels.pop_back();
            continue;
        }
        level.next = node->next;
        if (!isPlainElement(node)) {
            continue;
        }
        path.resize(level.pathLength);
        path += '/';
        path += reinterpret_cast<const char*>(node->name);
        elements_.emplace(hashOf(path), node);
        if (node->children != nullptr) {
            levels.push_back({node->children, path.size()});
        }
    }
    // Only a whole index answers: one cut short by a failed allocation would call elements
    // that exist missing.
    built_ = true;
}
