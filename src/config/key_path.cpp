/*
 * Converts key paths from the host into UTF-8 element paths and back, and decides which of them
 * can name an element. elementPath puts the root in front of a key's path, normaliseElementPath
 * cleans and tests such a path, and elementPathSegments cuts a UTF-8 one into names.
 * fileChoiceSegments and splitNamedValueKeyPath work on the key path itself, where a backslash
 * separates too.
 */
#include "config/key_path.h"

#include <libxml/valid.h>

#include <algorithm>

#include "config/config_names.h"
#include "config/store_origin.h"
#include "support/code_page.h"

namespace {

// What libxml2's parser accepts without its "huge" option: longer names (in bytes), or
// elements nested deeper (the root counted), make the whole file unreadable.
constexpr size_t maximalNameLength = 50000;
constexpr size_t maximalElementDepth = 257;

constexpr char removedCharacter = ' ';
constexpr char refusedCharacters[] = "*(.";

}  // namespace

// key.path must not be null, as appending a null pointer to a string is undefined; requireKeyPath
// tests for that.
std::string elementPath(const ConfigKey& key) {
    return std::string(1, elementSeparator) + ConfigNames::rootElement + elementSeparator +
           key.path;
}

std::string keyPathOf(const xmlNode* element) {
    std::string path;
    for (const xmlNode* node = element; node != nullptr && node->type != XML_DOCUMENT_NODE;
         node = node->parent) {
        const char* name = node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
        // Climbing from the element puts each parent in front: "Top", then "Margins/Top". Only the
        // first name goes in without a separator.
        path.insert(0, path.empty() ? std::string(name) : std::string(name) + elementSeparator);
    }
    path = Pellux::Util::fromUtf8(path);
    const std::string rootPrefix = std::string(ConfigNames::rootElement) + elementSeparator;
    // For the root itself no separator follows its name, so the prefix does not match and the name
    // is returned.
    if (path.compare(0, rootPrefix.size(), rootPrefix) == 0) {
        path.erase(0, rootPrefix.size());
    }
    return path;
}

void requireKeyPath(const ConfigKey& key, int originLine) {
    if (key.path == nullptr) {
        throw DAXO::IOException(storeOrigin(originLine), "Path to configuration file is empty");
    }
}

std::string withoutSpaces(std::string_view path) {
    std::string result;
    result.reserve(path.size());
    std::copy_if(path.begin(), path.end(), std::back_inserter(result),
                 [](char character) { return character != removedCharacter; });
    return result;
}

bool holdsRefusedCharacter(std::string_view path) {
    return path.find_first_of(refusedCharacters) != std::string_view::npos;
}

// The segments are views into the caller's text, which must outlive them.
std::vector<std::string_view> elementPathSegments(std::string_view utf8Path) {
    std::vector<std::string_view> segments;
    if (utf8Path.empty() || utf8Path.front() != elementSeparator) {
        return segments;
    }
    std::string_view::size_type start = 1;
    for (;;) {
        const std::string_view::size_type separator = utf8Path.find(elementSeparator, start);
        // With no separator left, npos - start still exceeds what remains, and substr stops at the
        // end.
        const std::string_view segment = utf8Path.substr(start, separator - start);
        // One empty segment, as in "/A//B" or "/A/", discards the names already found.
        if (segment.empty()) {
            return {};
        }
        segments.push_back(segment);
        if (separator == std::string_view::npos) {
            return segments;
        }
        start = separator + 1;
    }
}

std::vector<std::string_view> fileChoiceSegments(std::string_view keyPath) {
    std::vector<std::string_view> segments;
    std::string_view::size_type start = 0;
    for (;;) {
        const std::string_view::size_type separator =
            keyPath.find_first_of(keyPathSeparators, start);
        segments.push_back(keyPath.substr(start, separator - start));
        if (separator == std::string_view::npos) {
            return segments;
        }
        start = separator + 1;
    }
}

bool normaliseElementPath(const std::string& elementPath, std::string& normalised) {
    // Spaces go first, so that "/A/ /B" becomes "/A//B" and fails the test for empty segments
    // below.
    std::string path = withoutSpaces(elementPath);
    if (holdsRefusedCharacter(path)) {
        return false;
    }
    // From here on normalised is overwritten even when the result is false; a refused character
    // leaves it as it was.
    normalised = Pellux::Util::toUtf8(path);
    // Every segment, the first after the leading "/" included, must be non-empty.
    const char doubled[] = {elementSeparator, elementSeparator, '\0'};
    return !normalised.empty() && normalised.front() == elementSeparator &&
           normalised.back() != elementSeparator && normalised.find(doubled) == std::string::npos;
}

bool splitNamedValueKeyPath(const std::string& keyPath, std::string& parentElementPath,
                            std::string& leaf) {
    std::string::size_type separator = keyPath.find_last_of(keyPathSeparators);
    if (separator == std::string::npos || separator + 1 == keyPath.size()) {
        return false;
    }
    std::string::size_type parentEnd = separator;
    // A run of separators counts as one: "A//B" gives the parent "A" and the leaf "B". For "/B"
    // nothing remains before the leaf, and the parent path ends in "/", which normaliseElementPath
    // refuses.
    while (parentEnd > 0 && std::string_view(keyPathSeparators).find(keyPath[parentEnd - 1]) !=
                                std::string_view::npos) {
        --parentEnd;
    }
    parentElementPath =
        std::string(1, elementSeparator) + ConfigNames::rootElement + elementSeparator;
    parentElementPath.append(keyPath, 0, parentEnd);
    leaf = Pellux::Util::toUtf8(keyPath.substr(separator + 1));
    return true;
}

bool isStorableElementName(std::string_view utf8Name) {
    // The NUL test has to come before the validation, which takes a C string and would judge only
    // the part in front of the NUL.
    if (utf8Name.empty() || utf8Name.size() > maximalNameLength ||
        utf8Name.find('\0') != std::string_view::npos) {
        return false;
    }
    // xmlValidateNameValue tests the Name production of the fifth edition, as the parser
    // reads names unless it is told to read the older editions' letters; tree.c's
    // xmlValidateName still tests those older letters and refuses names the parser reads.
    return xmlValidateNameValue(BAD_CAST std::string(utf8Name).c_str()) == 1;
}

// The size of an elementPathSegments result fits as it is, since the root's name is its first
// segment.
bool isStorableElementDepth(size_t segments) {
    return segments <= maximalElementDepth;
}
