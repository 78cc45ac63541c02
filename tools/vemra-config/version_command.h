// version: the tool's version, and the version and path of the library it loads.
#pragma once

#include <ostream>

#include "command_line.h"

namespace vemra_tool {

// Prints the tool's version, then the library's and its path. Gives exitSuccess; raises
// ToolFailure when the library cannot be loaded.
int runVersion(const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
