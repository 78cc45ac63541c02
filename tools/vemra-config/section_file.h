// The section's own configuration file, the one that "init" starts a directory with.
#pragma once

#include <cstdint>
#include <string>

namespace vemra_tool {

// "Personal" for section 0, "Shared" for section 1.
const char* sectionName(uint32_t section);
// "personal" or "shared", as the command line and the JSON output name a section.
const char* sectionOption(uint32_t section);

// DIRECTORY/Personal.xml or DIRECTORY/Shared.xml.
std::string sectionFilePath(const std::string& directory, uint32_t section);

// Whether the section file exists as any kind of file (a dangling link counts as existing).
bool sectionFileExists(const std::string& directory, uint32_t section);

// Creates the section's file holding only the root element, with the permissions that the
// umask leaves of 0666. Never touches an existing file or follows a link; a failure removes
// what it created. Raises ToolFailure when the file exists or cannot be written.
void createSectionFile(const std::string& directory, uint32_t section);

}  // namespace vemra_tool
