// Names of configuration files: building them from a section and key path segments, and
// reading a section and segments back out of a file name.
//
// A configuration file is named after its section ("Personal" or "Shared"), then for each of
// zero or more leading key path segments a "." and the segment, then ".xml":
// "Personal.xml", "Shared.Printing.xml", "Personal.Printing.Margins.xml". Names are compared
// byte for byte, case included. No other file knows how a configuration file is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_names.h"
#include "config/key_path.h"

// The text that joins the section name and the key path segments in a file name.
inline constexpr char fileNameJoiner = '.';
// Sections are numbered from 0 ("Personal") and 1 ("Shared").
inline constexpr uint32_t sectionCount = 2;

// "Personal" for 0, "Shared" for 1. Throws DAXO::ArgumentException("Illegal key (illegal
// section).") for any other section.
const char* sectionName(uint32_t section);

// The section's own file, which every key of the section falls back to: "Personal.xml".
// Throws as sectionName.
std::string sectionFileName(uint32_t section);

// What a configuration file holds that holds no setting: the XML declaration and the root
// element, as the module saves such a document.
std::string emptyConfigDocument();

// The name of the file named after `segments` below the section `section` ("Personal"):
// "Personal.A.B.xml" for {"A", "B"}, "Personal.xml" for none.
std::string configFileName(std::string_view section, const std::vector<std::string_view>& segments);

// True when `name` ends in the extension of configuration files, as the directory index
// takes them: from its last "." on, the "." included.
bool hasConfigFileExtension(std::string_view name);

// A configuration file name read back: its section and the key path segments it is named
// after (none for the section's own file).
struct ParsedFileName {
    uint32_t section = 0;
    std::vector<std::string> segments;
};

// The section and segments of `name`, or none when it is no configuration file name: it
// must begin with a section name followed by "." and end in ".xml". "Personal..xml" names
// one empty segment.
std::optional<ParsedFileName> parseConfigFileName(std::string_view name);

// The section whose name `fileName` (a name, not a path) begins with: 1 for "Shared", 0 for
// "Personal", 2 for any other.
uint32_t sectionOfFileName(std::string_view fileName);

// The name of the configuration file that `keyPath` chooses in the section `section`
// ("Personal"): the longest name built from the key path's leading file choice segments
// (key_path.h) for which `holds(name)` is true, else the section's own file. Empty segments
// simply make names that are not held.
template <class Holds>
std::string chooseConfigFileName(const char* section, const char* keyPath, const Holds& holds) {
    const std::string_view extension = ConfigNames::fileExtension;
    std::string candidate = section;
    // Without its extension, the longest candidate held; the section alone when none is.
    size_t chosenLength = candidate.size();
    for (const std::string_view segment : fileChoiceSegments(keyPath)) {
        candidate += fileNameJoiner;
        candidate += segment;
        const size_t stemLength = candidate.size();
        candidate += extension;
        if (holds(candidate)) {
            chosenLength = stemLength;
        }
        candidate.resize(stemLength);
    }
    candidate.resize(chosenLength);
    candidate += extension;
    return candidate;
}
