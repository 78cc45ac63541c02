// Key paths: the text by which a host names a setting, and the element names it stands for.
//
// A key path is the host's text of element names separated by "/" ("Printing/Margins/Top").
// For the element path only "/" separates names; for the choice of the configuration file
// "/" and the backslash both do (file_name.h). Every space is removed before a key path
// names an element, so "Paper size" names the element "Papersize"; a path that then holds
// "*", "(" or "." names no element at all, and a segment names one only when it is an XML
// name. Every rule on the text of a key path lives here.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "vemra_config.h"

// The characters that separate key path segments where a key path is read as a path: when
// its configuration file is chosen, and when the leaf of a named value is split off.
inline constexpr char keyPathSeparators[] = "/\\";
// The character that separates element names in an element path.
inline constexpr char elementSeparator = '/';

// "/daxo_vemrakit/" + the key's path, unchanged: the element path of the key.
std::string elementPath(const ConfigKey& key);

// The key path of an element of a loaded document, in the host's code page: the element
// names from below the root down to the element, joined with "/".
std::string keyPathOf(const xmlNode* element);

// Throws DAXO::IOException("Path to configuration file is empty") with the origin line
// `originLine` when the key has no path.
void requireKeyPath(const ConfigKey& key, int originLine);

// `path` with every space removed.
std::string withoutSpaces(std::string_view path);

// True when `path` (spaces removed) holds a character that makes it name no element.
bool holdsRefusedCharacter(std::string_view path);

// The segments of a UTF-8 element path after its leading "/": the element names from the
// root down. Empty when the path does not begin with "/" or any segment is empty.
std::vector<std::string_view> elementPathSegments(std::string_view utf8Path);

// The segments of a key path for the choice of its file: split at every "/" and backslash,
// each separator giving an empty segment beside another (runs are not merged), so "" gives
// one empty segment.
std::vector<std::string_view> fileChoiceSegments(std::string_view keyPath);

// The normal form of an element path that names an element: spaces removed, converted to
// UTF-8 ("/daxo_vemrakit/A/B"). False when the path names no element (a refused character
// or an empty segment).
bool normaliseElementPath(const std::string& elementPath, std::string& normalised);

// The two parts of a key path that a named value element stands for: the element path of
// its parent ("/daxo_vemrakit/" + the key path before its last "/" or backslash, separators
// at its end removed) and the leaf after it, converted to UTF-8 with its spaces kept. False
// when the key path has no separator or ends in one: no named value element stands for it.
bool splitNamedValueKeyPath(const std::string& keyPath, std::string& parentElementPath,
                            std::string& leaf);

// True when `utf8Name` may name an element that a write creates: a name that XML 1.0 (fifth
// edition) allows and that libxml2's parser reads back as the same name, no longer than the
// parser accepts. The one test of a new element's name: every writer calls it.
bool isStorableElementName(std::string_view utf8Name);

// True when an element chain `segments` deep (the root counted) can be read back: libxml2's
// parser refuses a document nested deeper.
bool isStorableElementDepth(size_t segments);
