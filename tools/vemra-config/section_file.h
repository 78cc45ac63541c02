// A section's own configuration file, as the library names it: the one that "init" starts a
// directory with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vemra_config.h"

namespace vemra_tool {

// "personal" or "shared", as the command line and the JSON output name a section.
const char* sectionOption(uint32_t section);

// DIRECTORY/ joined with the name the library gives the section's own file (sectionFileName
// of the second table); none for a library without it.
std::optional<std::string> sectionFilePath(const VemraConfigModuleV2* table,
                                           const std::string& directory, uint32_t section);

// Whether `path` exists as any kind of file (a dangling link counts as existing).
bool fileExists(const std::string& path);

}  // namespace vemra_tool
