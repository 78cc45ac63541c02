// The configuration files of a section, as the directory lists them: which file a key is kept
// in, and which keys stand at the top of the section.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vemra_tool {

// "Personal" for section 0, "Shared" for section 1.
const char* sectionName(uint32_t section);

// The file that holds `key` of the section: the section name followed by the longest run of
// the key's leading segments that names a file of the directory, or the section's own file.
std::filesystem::path configFileOf(const std::string& directory, const std::string& section,
                                   const std::string& key);

// The keys at the top of the section, each once: the elements below the root of the section's
// own file (Personal.xml) in document order, leaving out those kept in a file of their own,
// then for each further file of the section (Personal.A.B.xml) the key it is named after
// (A/B), in the order of the file names. Raises ToolFailure when the directory cannot be
// listed or the section's own file cannot be read.
std::vector<std::string> topLevelKeys(const std::string& directory, const std::string& section);

}  // namespace vemra_tool
