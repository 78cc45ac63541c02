#include "config/key_snapshot.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "config/element_text.h"
#include "config/config_names.h"
#include "config/file_name.h"
#include "config/key_path.h"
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

// The element's value text as reads give it. The usual attribute of one text node is read
// where it lies; another form is joined into `scratch`.
std::optional<std::string_view> valueOf(const xmlNode* element, std::string& scratch) {
    const xmlAttr* attribute = xmlHasNsProp(element, BAD_CAST ConfigNames::valueAttribute, nullptr);
    if (attribute == nullptr) {
        return std::nullopt;
    }
    if (attribute->type == XML_ATTRIBUTE_NODE) {
        const xmlNode* text = attribute->children;
        if (text == nullptr) {
            return std::string_view();
        }
        if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
            return std::string_view(reinterpret_cast<const char*>(text->content));
        }
    }
    scratch = valueText(element);
    return std::string_view(scratch);
}

uint32_t lengthOf(std::string_view text) {
    if (text.size() >= UINT32_MAX) {
        throw std::length_error("A key path or value text is too long to watch");
    }
    return static_cast<uint32_t>(text.size());
}

}  // namespace

KeySnapshot::Key KeySnapshot::operator[](size_t index) const {
    const Entry& entry = entries_[index];
    Key key{pathOf(entry), std::nullopt};
    if (entry.textLength != noText) {
        key.text =
            std::string_view(texts_).substr(entry.offset + entry.pathLength, entry.textLength);
    }
    return key;
}

std::optional<KeySnapshot::Key> KeySnapshot::find(std::string_view path) const {
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), path,
        [this](const Entry& entry, std::string_view wanted) { return pathOf(entry) < wanted; });
    if (found == entries_.end() || pathOf(*found) != path) {
        return std::nullopt;
    }
    return (*this)[static_cast<size_t>(found - entries_.begin())];
}

void KeySnapshot::add(std::string_view path, std::optional<std::string_view> text) {
    Entry entry{texts_.size(), lengthOf(path), text ? lengthOf(*text) : noText};
    entries_.push_back(entry);
    texts_.append(path);
    if (text) {
        texts_.append(*text);
    }
}

void KeySnapshot::finish() {
    // Stable: of two keys with one path, the one added first stays.
    std::stable_sort(
        entries_.begin(), entries_.end(),
        [this](const Entry& left, const Entry& right) { return pathOf(left) < pathOf(right); });
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [this](const Entry& left, const Entry& right) {
                                   return pathOf(left) == pathOf(right);
                               }),
                   entries_.end());
    // A snapshot lives as long as its file stays unchanged: room much beyond what it holds
    // goes back, while a little is not worth copying the whole snapshot for.
    if (entries_.capacity() - entries_.size() > entries_.size() / 8) {
        entries_.shrink_to_fit();
    }
    if (texts_.capacity() - texts_.size() > texts_.size() / 8) {
        texts_.shrink_to_fit();
    }
}

void KeySnapshot::reserveLike(const KeySnapshot& other) {
    entries_.reserve(other.entries_.size() + other.entries_.size() / 16 + 16);
    texts_.reserve(other.texts_.size() + other.texts_.size() / 16 + 256);
}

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

bool WatchedKey::isInSubtree(std::string_view path) const {
    return path_.empty() || path == path_ ||
           (path.size() > path_.size() && path.substr(0, path_.size()) == path_ &&
            path[path_.size()] == '/');
}

bool WatchedKey::leadsToSubtree(std::string_view path) const {
    return isInSubtree(path) ||
           (path_.size() > path.size() && std::string_view(path_).substr(0, path.size()) == path &&
            path_[path.size()] == '/');
}

KeySnapshot WatchedKey::collect(const xmlDoc* document, const KeySnapshot* like) const {
    KeySnapshot keys;
    if (like != nullptr) {
        keys.reserveLike(*like);
    }
    const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(document));
    if (root != nullptr && isElementNamed(root, ConfigNames::rootElement) && root->ns == nullptr) {
        std::string path;
        collectBelow(root, path, keys);
    }
    keys.finish();
    return keys;
}

void WatchedKey::collectBelow(const xmlNode* element, std::string& path, KeySnapshot& keys) const {
    // One buffer for the path of every element below: a segment is appended for a child and
    // cut off again after it.
    const size_t length = path.size();
    std::string scratch;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        // A named value element stands for another key (below).
        if (!isKeyElement(child) || isElementNamed(child, ConfigNames::namedValueElement)) {
            continue;
        }
        if (length != 0) {
            path += '/';
        }
        path += reinterpret_cast<const char*>(child->name);
        if (leadsToSubtree(path)) {
            if (isInSubtree(path)) {
                keys.add(path, valueOf(child, scratch));
            }
            collectBelow(child, path, keys);
        }
        path.resize(length);
    }
    // Named value elements stand for keys below their parent's, where no plain element of the
    // same path is (the plain ones were added first); one directly below the root is never
    // read.
    if (length == 0) {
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
        path += '/';
        path += *name;
        if (isInSubtree(withoutSpaces(path))) {
            keys.add(path, valueOf(child, scratch));
        }
        path.resize(length);
    }
}

std::string WatchedKey::chosenFile(std::string_view path,
                                   const std::set<std::string>& fileNames) const {
    // Only a further file of the section can take a key from the section's own file.
    if (fileNames.size() == 1 && *fileNames.begin() == section_ + ConfigNames::fileExtension) {
        return *fileNames.begin();
    }
    const std::string hostPath = Pellux::Util::fromUtf8(std::string(path));
    return chooseConfigFileName(
        section_.c_str(), hostPath.c_str(),
        [&fileNames](const std::string& name) { return fileNames.count(name) != 0; });
}
