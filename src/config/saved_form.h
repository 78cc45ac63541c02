// The saved form of a configuration document: the bytes a save writes, and what a save in
// place pads with.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "config/xml_document.h"
#include "config/stored_file.h"

// The bytes that libxml2's formatted save (format 1) writes for `document`: the declaration,
// the document's own encoding, two spaces of indentation a level, on whichever thread.
// Throws std::bad_alloc, or std::runtime_error when the document cannot be serialised.
std::string serialiseDocument(xmlDoc* document);

// What a save writes for a document: its bytes, and one white-space character in its
// encoding.
struct SavedForm {
    std::string bytes;
    std::string blank;
};

// The saved form of `document`, the changed document of `file`, once it is known to be read
// back as it is. On failure drops the cached document of `file` and throws DAXO::IOException.
SavedForm savedFormOf(const StoredFile& file, const XmlDocument& document);
