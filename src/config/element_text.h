// The texts of a setting element: its attributes, the "value" among them, and its content.
// Every reader of a setting's text goes through these, so that a namespaced attribute of the
// same name, an entity reference or a default of the document type declaration reads the
// same way everywhere.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

// True when the element carries a "value" attribute (without a namespace).
bool hasValue(const xmlNode* element);
// The UTF-8 text of the element's attribute `name` without a namespace (entity references
// expanded, a default of the document type declaration included), or none when it has no
// such attribute. Throws std::bad_alloc.
std::optional<std::string> attributeText(const xmlNode* element, const char* name);
// The UTF-8 text of the element's "value" attribute; call only when hasValue holds.
std::string valueText(const xmlNode* element);
// True when the element's first child is a text node with content.
bool hasText(const xmlNode* element);
// The whole text content of the element (all its descendants' text run together), UTF-8.
std::string textContent(const xmlNode* element);
