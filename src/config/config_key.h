// Keys: from a key record to its element path, and from an element back to its key path.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "vemra_config.h"

// "Personal" for 0, "Shared" for 1. Throws DAXO::ArgumentException for any other section.
const char* sectionName(uint32_t section);

// "/daxo_vemrakit/" + the key's path, unchanged.
std::string elementPath(const ConfigKey& key);

// The key path of an element of a loaded document, in the host's code page: the element
// names from below the root down to the element, joined with "/".
std::string keyPathOf(const xmlNode* element);

// Throws DAXO::IOException("Path to configuration file is empty") when the key has no path.
void requireKeyPath(const ConfigKey& key, int originLine);
