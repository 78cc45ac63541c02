// The commands of the tool, run through the library's entry table.
#pragma once

#include <ostream>

#include "command_line.h"

namespace vemra_tool {

// Loads the library, opens the directory and runs the command, printing to `out`. Gives the
// exit status; raises ToolFailure for a failure.
int runCommand(const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
