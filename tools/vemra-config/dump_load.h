// dump, load and edit: a section, or a key with everything below it, as JSON and back.
//
// A dump is one object with a member per section ("personal", "shared"), each an array of
// the section's keys in document order, a parent before its children, each key in the one
// JSON shape of a key (see entryJson in output.h):
//   {"personal": [{"section": "personal", "key": "Printing", "type": "none", "value": null},
//                 {"section": "personal", "key": "Printing/Duplex", "type": "text",
//                  "value": "on"}]}
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "setting_value.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// One key of a dump: its key path, and its value (kind Text, or None without a value).
struct DumpedKey {
    std::string key;
    SettingValue value;
};

struct DumpedSection {
    uint32_t section = 0;
    std::vector<DumpedKey> keys;
};

// The dump of `sections` (the subtree of `key` when it is not empty) as JSON text, ending in
// a newline.
std::string dumpText(const vemra::Config& config, const std::vector<uint32_t>& sections,
                     const std::string& key);

// The keys of a dump, a key or an array of keys in `text`, by section, checked whole: raises
// ToolFailure (exitUsage) saying what is wrong and where ("line 3, column 14") for JSON that
// does not parse, repeats a member of an object, holds a NUL character in a text, or is not of
// the dump's shape. `source` names the text in messages. Keys without a section go to
// `defaultSection`.
std::vector<DumpedSection> parseDump(const std::string& source, const std::string& text,
                                     uint32_t defaultSection);

// Writes the dump of invocation.sections (invocation.key's subtree when it is not empty) to
// `out`. Gives the exit status; raises ToolFailure.
int runDump(const vemra::Config& config, const Invocation& invocation, std::ostream& out);

// Reads the dump invocation.dumpFile and stores it, one batch per section; with --dry-run
// prints the changes instead. Gives the exit status; raises ToolFailure.
int runLoad(const vemra::Config& config, const Invocation& invocation, std::ostream& out);

// Stores `edited` where `original` was dumped: what the edit changed, added and removed, one
// batch per section of `sections`. Raises ToolFailure.
void applyEdit(const vemra::Config& config, const std::vector<DumpedSection>& original,
               const std::vector<DumpedSection>& edited, const std::vector<uint32_t>& sections);

}  // namespace vemra_tool
