// get: the value of one key, or a default for a missing one.
#pragma once

#include <ostream>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Prints the value at invocation.key (as an integer, as JSON, with its file, as asked), or
// invocation.fallback where the key is missing and its file exists. Raises ToolFailure, with
// exitNotFound for a missing key.
void runGet(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
