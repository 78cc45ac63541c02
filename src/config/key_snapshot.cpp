#include "config/key_snapshot.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/config_document.h"
#include "config/config_names.h"
#include "config/file_choice.h"
#include "support/code_page.h"

namespace {

std::string withoutSpaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// An element that a key path can name: in no namespace, without the characters that make a
// path name no element.
bool isKeyElement(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE || node->ns != nullptr) {
        return false;
    }
    const std::string name = reinterpret_cast<const char*>(node->name);
    return name.find_first_of("*(.") == std::string::npos;
}

std::vector<std::string> segmentsOf(const std::string& text, const char* separators) {
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find_first_of(separators, start);
        segments.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return segments;
        }
        start = end + 1;
    }
}

}  // namespace

WatchedKey::WatchedKey(const char* section, const char* keyPath)
    : section_(section),
      path_(keyPath != nullptr ? withoutSpaces(Pellux::Util::toUtf8(keyPath)) : std::string()) {}

bool WatchedKey::mayBeHeldIn(const std::string& fileName) const {
    const std::string extension = ConfigNames::fileExtension;
    if (fileName == section_ + extension) {
        return true;
    }
    const std::string prefix = section_ + ".";
    if (fileName.size() <= prefix.size() + extension.size() ||
        fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - extension.size(), extension.size(), extension) != 0) {
        return false;
    }
    const std::vector<std::string> fileSegments = segmentsOf(
        fileName.substr(prefix.size(), fileName.size() - prefix.size() - extension.size()), ".");
    const std::vector<std::string> keySegments = segmentsOf(path_, "/\\");
    if (path_.empty()) {
        return true;
    }
    for (size_t i = 0; i < std::min(fileSegments.size(), keySegments.size()); ++i) {
        if (withoutSpaces(fileSegments[i]) != keySegments[i]) {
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
