// A section's own configuration file, as the library names and makes it: the one every key
// of the section falls back to, and the one that "init" starts a directory with.
#pragma once

#include <cstdint>
#include <string>

#include "vemra_config.hpp"

namespace vemra_tool {

// "personal" or "shared", as the command line and the JSON output name a section.
const char* sectionOption(uint32_t section);
inline const char* sectionOption(vemra::Section section) {
    return sectionOption(static_cast<uint32_t>(section));
}

// Whether `path` exists as any kind of file (a dangling link counts as existing).
bool fileExists(const std::string& path);

// Whether the section's own configuration file is missing.
bool sectionFileMissing(const vemra::Settings& store);

// Ends the tool for a section without its own configuration file, saying how to start it.
[[noreturn]] void failSectionFileMissing(const vemra::Settings& store);

// Creates the section's own file, holding an empty document; raises ToolFailure when it
// exists or cannot be written.
void createSectionFile(const vemra::Settings& store);

// Ends the tool when the directory holds no configuration file of either section: a
// mistyped --dir is no empty configuration. `section` is the one the command works in.
void requireConfigurationFiles(const vemra::Config& config, vemra::Section section);

}  // namespace vemra_tool
