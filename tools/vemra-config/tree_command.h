// tree: a section, or a key with everything below it, as a tree.
#pragma once

#include <ostream>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Prints the whole section, or invocation.key and everything below it, as a tree in
// invocation.layout. Raises ToolFailure, with exitNotFound for a missing key.
void runTree(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
