// query: whether a key exists and whether it may be written.
#pragma once

#include <ostream>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Prints "exists" and "writable" as they hold for invocation.key, unless invocation.quiet;
// gives exitSuccess when the key exists, exitNotFound when not. Raises ToolFailure.
int runQuery(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
