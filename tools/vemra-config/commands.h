// Which command an invocation runs. Each command lives in a file named after it
// (get_command.h, init_command.h, dump_load.h, ...); this is only the dispatch, and the
// checks every command shares: the directory, the library, the section files.
#pragma once

#include <ostream>

#include "command_line.h"

namespace vemra_tool {

// Loads the library, opens the directory and runs the command, printing to `out`. Gives the
// exit status; raises ToolFailure for a failure.
int runCommand(const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
