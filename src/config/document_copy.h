// Copies of configuration documents that a write may change while iterators walk the original.
#pragma once

#include "config/config_document.h"

// A deep copy of `document` that is whole: every node, attribute, namespace and declaration
// of the original, with the same names and texts, and the same encoding, version and URL.
// libxml2's copy leaves out what it fails to allocate and still gives a document; saving such
// a copy would lose settings. Throws std::bad_alloc when the copy is not whole.
XmlDocument wholeCopyOf(const XmlDocument& document);
