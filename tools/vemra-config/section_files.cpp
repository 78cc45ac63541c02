/*
 * Decides from file names which file of a directory holds a key, and lists a section's top keys by
 * combining those names with the elements in the section's own file. configFileNames takes a
 * listing, chosenFileName matches a key against it, and topLevelKeys uses that same match to leave
 * out elements kept elsewhere. No listing is kept between calls, so each public lookup sees the
 * directory as it is then.
 */
#include "section_files.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "tool_failure.h"

namespace vemra_tool {

namespace {

constexpr const char* extension = ".xml";
constexpr size_t extensionLength = std::char_traits<char>::length(extension);
constexpr const char* rootElement = "daxo_vemrakit";

// unique_ptr calls this only for a non-null document, on every way out of the scope.
struct DocumentCloser {
    void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, DocumentCloser>;

bool endsWith(const std::string& text, const std::string& end) {
    // The size test must come first, or the subtraction would wrap for a text shorter than `end`.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names of the configuration files of the directory (not of its subdirectories).
std::set<std::string> configFileNames(const std::string& directory) {
    std::set<std::string> names;
    // With an error code the iterator does not throw; a failure in opening or advancing ends the
    // loop and is raised after it.
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        std::error_code statusError;
        // An entry whose type cannot be determined is kept, since is_directory then gives false.
        if (endsWith(name, extension) && !entries->is_directory(statusError)) {
            names.insert(name);
        }
    }
    if (error) {
        throw ToolFailure(exitFailure, "cannot list the configuration directory " + directory +
                                           ": " + error.message());
    }
    return names;
}

// The segments of a key as a file name is chosen for it: split at "/" and "\", empty
// segments kept.
std::vector<std::string> keySegments(const std::string& key) {
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type separator = key.find_first_of("/\\", start);
        // For the last segment `separator` is npos, and the large count makes substr take the
        // rest. "A//B" gives "A", "" and "B"; an empty key gives one empty segment.
        segments.push_back(key.substr(start, separator - start));
        if (separator == std::string::npos) {
            return segments;
        }
        start = separator + 1;
    }
}

// The search goes on past a stem without a file, and the last match wins. With only
// Personal.A.B.xml present, A/B/C tries Personal.A, Personal.A.B and Personal.A.B.C and gets
// Personal.A.B.xml. When nothing matches, the section's own file is given even if it is not in
// `names`.
std::string chosenFileName(const std::set<std::string>& names, const std::string& section,
                           const std::string& key) {
    std::string chosen = section + extension;
    std::string stem = section;
    for (const std::string& segment : keySegments(key)) {
        stem += "." + segment;
        if (names.count(stem + extension) != 0) {
            chosen = stem + extension;
        }
    }
    return chosen;
}

// The names of the elements below the root element of `path`, in document order.
std::vector<std::string> rootChildNames(const std::string& path) {
    // The parser may not use the network and prints no messages of its own; a failure shows as a
    // null document.
    XmlDocument document(xmlReadFile(path.c_str(), nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (document == nullptr) {
        throw ToolFailure(exitNotFound, "cannot read the configuration file: " + path);
    }
    std::vector<std::string> names;
    xmlNode* root = xmlDocGetRootElement(document.get());
    // Another root element gives an empty list, not a failure.
    if (root == nullptr || !xmlStrEqual(root->name, BAD_CAST rootElement)) {
        return names;
    }
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
        // Text, comments and elements in a namespace are passed over.
        if (child->type != XML_ELEMENT_NODE || child->ns != nullptr) {
            continue;
        }
        // The iteration of the library ends at a nested root element; so does this list.
        if (xmlStrEqual(child->name, BAD_CAST rootElement)) {
            break;
        }
        names.emplace_back(reinterpret_cast<const char*>(child->name));
    }
    return names;
}

}  // namespace

const char* sectionName(uint32_t section) {
    return section == 0 ? "Personal" : "Shared";
}

std::filesystem::path configFileOf(const std::string& directory, const std::string& section,
                                   const std::string& key) {
    return std::filesystem::path(directory) /
           chosenFileName(configFileNames(directory), section, key);
}

std::vector<std::string> topLevelKeys(const std::string& directory, const std::string& section) {
    const std::set<std::string> names = configFileNames(directory);
    const std::string sectionFile = section + extension;
    std::vector<std::string> keys;
    auto add = [&keys](const std::string& key) {
        // The first place of a key is kept, so the order of adding is the order of the result.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    };
    if (names.count(sectionFile) != 0) {
        for (const std::string& name :
             rootChildNames((std::filesystem::path(directory) / sectionFile).string())) {
            // With Personal.Printing.xml present, an element Printing in the section's own file is
            // left out here and added from the file name below.
            if (chosenFileName(names, section, name) == sectionFile) {
                add(name);
            }
        }
    }
    const std::string prefix = section + ".";
    for (const std::string& name : names) {
        // Guarantees a key of at least one character, which front() and back() need. It also rules
        // out the section's own file: Personal.xml has 12 characters against a limit of 13.
        if (name.size() <= prefix.size() + extensionLength ||
            name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Personal.A.B.xml has 16 characters; less 9 for the prefix and 4 for the extension, 3
        // remain: "A.B", which becomes "A/B".
        std::string key = name.substr(prefix.size(), name.size() - prefix.size() - extensionLength);
        std::replace(key.begin(), key.end(), '.', '/');
        // A file whose name has an empty segment is chosen by no key that names an element.
        if (key.front() == '/' || key.back() == '/' || key.find("//") != std::string::npos) {
            continue;
        }
        add(key);
    }
    return keys;
}

}  // namespace vemra_tool
