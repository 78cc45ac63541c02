// init: the files of the chosen sections, created empty by the library.
#pragma once

#include <string>

#include "command_line.h"

namespace vemra_tool {

// Creates the file of each of invocation.sections in `directory` through the library, which
// names and writes them; creates none when any of them exists. Raises ToolFailure.
void runInit(const Invocation& invocation, const std::string& directory);

}  // namespace vemra_tool
