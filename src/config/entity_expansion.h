// How far the entity references of a parsed document expand.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

// True when the document's entity references, expanded, come to more text than a settings
// file can mean: over 1,000,000 bytes and over ten times the file's size. Entities are never
// substituted while parsing, so the parser's own amplification limits do not see one entity
// referenced a great many times; reading such values would expand it again for each reference.
// Costs nothing for a document without entity declarations.
bool expandsBeyondLimit(xmlDoc* document, size_t fileSize);
