#include "config/key_snapshot.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/config_document.h"
#include "config/config_names.h"
#include "config/file_name.h"
#include "support/code_page.h"

namespace {

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// An element that a key path can name: in no namespace, without the characters that make a
// path name no element.
bool isKeyElement(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE || node->ns != nullptr) {
        return false;
    }
    return !holdsRefusedCharacter(reinterpret_cast<const char*>(node->name));
}

}  // namespace

WatchedKey::WatchedKey(const char* section, const char* keyPath)
    : section_(section),
      path_(keyPath != nullptr ? withoutSpaces(Pellux::Util::toUtf8(keyPath)) : std::string()) {}

bool WatchedKey::mayBeHeldIn(const std::string& fileName) const {
    const std::optional<ParsedFileName> parsed = parseConfigFileName(fileName);
    if (!parsed || section_ != sectionName(parsed->section)) {
        return false;
    }
    if (path_.empty()) {
        return true;
    }
    const std::vector<std::string_view> keySegments = fileChoiceSegments(path_);
    for (size_t i = 0; i < std::min(parsed->segments.size(), keySegments.size()); ++i) {
        if (withoutSpaces(parsed->segments[i]) != keySegments[i]) {
            return false;
        }
    }
    return true;
}

bool WatchedKey::isInSubtree(const std::string& path) const {
    return path_.empty() || path == path_ ||
           (path.size() > path_.size() && path.compare(0, path_.size(), path_) == 0 &&
            path[path_.size()] == '/');
}

bool WatchedKey::leadsToSubtree(const std::string& path) const {
    return isInSubtree(path) ||
           (path_.size() > path.size() && path_.compare(0, path.size(), path) == 0 &&
            path_[path.size()] == '/');
}

void WatchedKey::collect(const xmlDoc* document, KeySnapshot& keys) const {
    const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(document));
    if (root != nullptr && isElementNamed(root, ConfigNames::rootElement) && root->ns == nullptr) {
        collectBelow(root, {}, keys);
    }
}

void WatchedKey::collectBelow(const xmlNode* element, const std::string& path,
                              KeySnapshot& keys) const {
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        // A named value element stands for another key (below).
        if (!isKeyElement(child) || isElementNamed(child, ConfigNames::namedValueElement)) {
            continue;
        }
        const std::string name = reinterpret_cast<const char*>(child->name);
        const std::string childPath = path.empty() ? name : path + "/" + name;
        if (!leadsToSubtree(childPath)) {
            continue;
        }
        if (isInSubtree(childPath) && keys.count(childPath) == 0) {
            KeyValue key{Pellux::Util::fromUtf8(childPath), std::nullopt};
            if (hasValue(child)) {
                key.text = valueText(child);
            }
            keys.emplace(childPath, std::move(key));
        }
        collectBelow(child, childPath, keys);
    }
    // Named value elements stand for keys below their parent's, where no plain element of the
    // same path is; one directly below the root is never read.
    if (path.empty()) {
        return;
    }
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (isElementNamed(child, ConfigNames::rootElement)) {
            break;
        }
        if (!isElementNamed(child, ConfigNames::namedValueElement) || child->ns != nullptr) {
            continue;
        }
        const std::optional<std::string> name = attributeText(child, ConfigNames::nameAttribute);
        if (!name.has_value()) {
            continue;
        }
        const std::string keyPath = path + "/" + *name;
        if (isInSubtree(withoutSpaces(keyPath)) && keys.count(keyPath) == 0) {
            KeyValue key{Pellux::Util::fromUtf8(keyPath), std::nullopt};
            if (hasValue(child)) {
                key.text = valueText(child);
            }
            keys.emplace(keyPath, std::move(key));
        }
    }
}

bool WatchedKey::isChosen(const KeyValue& key, const std::string& fileName,
                          const std::set<std::string>& fileNames) const {
    return chooseConfigFileName(section_.c_str(), key.hostPath.c_str(),
                                [&fileNames](const std::string& name) {
                                    return fileNames.count(name) != 0;
                                }) == fileName;
}
