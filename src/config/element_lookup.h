// Finding the element of a key in a configuration document, and creating it.
//
// Element paths have the form "/daxo_vemrakit/" + key path in the host's code page. Spaces
// are removed before use, so the key path "Paper size" names the element "Papersize". A path
// holding "*", "(" or ".", or with an empty segment, names no element.
#pragma once

#include <libxml/tree.h>

#include <string>

// The first element in document order whose chain of names from the root element down equals
// the path's segments; null when there is none. Elements in a namespace never match.
xmlNode* findElement(xmlDoc* document, const std::string& elementPath);

// The named value element ("twoValuesNode" whose "name" attribute equals the key path's last
// segment, spaces kept) below the element of the rest of the key path; null when there is none.
// A named value element in a namespace never matches.
xmlNode* findNamedValueElement(xmlDoc* document, const std::string& keyPath);

// Creates the missing elements of `elementPath`, each as the last child of the element above
// it, and gives the element of the whole path. Call only when findElement gives none. Throws
// DAXO::ArgumentException, adding nothing, with "Illegal key path: '<keyPath>'" when a
// segment cannot be an element that the file can hold (empty, holding "*", "(" or ".", not an
// XML name, longer than the parser accepts, or nested deeper than it accepts), and with
// "Root element( daxo_vemrakit ) was not found!" when the document has another root.
// When `firstCreated` is given, it receives the topmost element created: the new elements are
// the chain from it down to the one given back.
xmlNode* createElement(xmlDoc* document, const std::string& elementPath, const std::string& keyPath,
                       xmlNode** firstCreated = nullptr);

// Throws DAXO::ArgumentException with "Illegal key path: '<keyPath>'": a key whose element
// the file could not hold.
[[noreturn]] void throwIllegalKeyPath(const std::string& keyPath);

// The normal form of an element path that names an element: spaces removed, converted to
// UTF-8 ("/daxo_vemrakit/A/B"). False when the path names no element (a refused character
// or an empty segment).
bool normaliseElementPath(const std::string& elementPath, std::string& normalised);

// findElement for a path already in normal form.
xmlNode* findNormalisedElement(xmlDoc* document, const std::string& normalisedPath);
