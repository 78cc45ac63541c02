// Finding the element of a key in a configuration document, and creating it.
//
// Element paths have the form "/daxo_vemrakit/" + key path in the host's code page. Spaces
// are removed before use, so the key path "Paper size" names the element "Papersize". A path
// holding "*", "(" or ".", or with an empty segment, names no element.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <optional>
#include <string>

#include "config/key_path.h"

// The first element in document order whose chain of names from the root element down equals
// the path's segments; null when there is none. Elements in a namespace never match.
xmlNode* findElement(xmlDoc* document, const std::string& elementPath);

// The named value element ("twoValuesNode" whose "name" attribute equals the key path's last
// segment, spaces kept) below the element of the rest of the key path; null when there is none.
// A named value element in a namespace never matches.
xmlNode* findNamedValueElement(xmlDoc* document, const std::string& keyPath);

// Calls visit(element, name) for every child of `parent` that is a named value element with a
// "name" attribute, in document order, passing over text and ending at a child named
// "daxo_vemrakit", as the named value lookup visits them, or when visit gives false. `name`
// lives for the call only.
template <class Visit>
void visitNamedValueElements(xmlNode* parent, Visit visit);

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
// The same, finding the existing ancestors with `findExisting` (given a path in normal form,
// it gives what findNormalisedElement gives), so that an index serves the climb.
xmlNode* createElement(xmlDoc* document, const std::string& elementPath, const std::string& keyPath,
                       const std::function<xmlNode*(const std::string&)>& findExisting,
                       xmlNode** firstCreated);

// Throws DAXO::ArgumentException with "Illegal key path: '<keyPath>'": a key whose element
// the file could not hold.
[[noreturn]] void throwIllegalKeyPath(const std::string& keyPath);

// findElement for a path already in normal form.
xmlNode* findNormalisedElement(xmlDoc* document, const std::string& normalisedPath);

// The name of a named value element (a "twoValuesNode" element without a namespace, with a
// "name" attribute without one), or none for any other node. Throws std::bad_alloc when the
// name cannot be read whole.
std::optional<std::string> namedValueNameOf(const xmlNode* node);
// True when the named value lookup stops at `node`.
bool endsNamedValueVisit(const xmlNode* node);

template <class Visit>
void visitNamedValueElements(xmlNode* parent, Visit visit) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            continue;
        }
        if (endsNamedValueVisit(child)) {
            break;
        }
        const std::optional<std::string> name = namedValueNameOf(child);
        if (name.has_value() && !visit(child, name->c_str())) {
            break;
        }
    }
}
