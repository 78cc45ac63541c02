// The saved form of a configuration document.
#pragma once

#include <libxml/tree.h>

#include <string>

// The bytes that libxml2's formatted save (format 1) writes for `document`: the declaration,
// the document's own encoding, two spaces of indentation a level, on whichever thread.
// Throws std::bad_alloc, or std::runtime_error when the document cannot be serialised.
std::string serialiseDocument(xmlDoc* document);
