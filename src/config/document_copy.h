// Copies of configuration documents that a write may change while iterators walk the original.
#pragma once

#include "config/xml_document.h"

// A deep copy of `document` (same URL, encoding and declaration), as libxml2 makes it: a
// failed allocation may leave parts out. Throws std::bad_alloc when it gives none.
XmlDocument copyDocument(const XmlDocument& document);

// A deep copy of `document` that is whole: every node, attribute, namespace and declaration
// of the original, with the same names and texts, and the same encoding, version and URL.
// libxml2's copy leaves out what it fails to allocate and still gives a document; saving such
// a copy would lose settings. Throws std::bad_alloc when the copy is not whole.
XmlDocument wholeCopyOf(const XmlDocument& document);
