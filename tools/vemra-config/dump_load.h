// dump and load: a section, or a key with everything below it, as JSON and back.
//
// A dump is one object with a member per section ("personal", "shared"), each an array of
// the section's keys in document order, a parent before its children:
//   {"personal": [{"key": "Printing"}, {"key": "Printing/Duplex", "value": "on"}]}
// "value" is the text as stored; a key without a value has none.
#pragma once

#include <ostream>
#include <string>

#include "command_line.h"
#include "config_library.h"

namespace vemra_tool {

// Writes the dump of invocation.sections (invocation.key's subtree when it is not empty) to
// `out`. Gives the exit status; raises ToolFailure.
int runDump(const ConfigLibrary& library, const std::string& directory,
            const Invocation& invocation, std::ostream& out);

// Reads the dump invocation.dumpFile and stores it, one batch per section; with --dry-run
// prints the changes instead. Gives the exit status; raises ToolFailure.
int runLoad(const ConfigLibrary& library, const std::string& directory,
            const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
