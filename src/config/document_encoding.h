// What a document's encoding lets a save write.
#pragma once

#include <libxml/tree.h>

// Unicode: any text and any name, as they are.
// Markup in ASCII: every markup character is its ASCII byte, so the saved form reads back,
// though a name the encoding lacks cannot be written (a character reference is no name).
// Other encodings (UTF-7, ISO-2022-KR, ...) may encode the markup itself.
enum class DocumentEncoding { unicode, asciiMarkup, other };

// The kind of the encoding `document` was read in and is saved in: its declaration's, or
// UTF-8 without one.
DocumentEncoding documentEncodingOf(const xmlDoc* document);
