// watch: the changes below a key, one line each, until the user or the reader ends it.
#pragma once

#include <ostream>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Prints each change below invocation.key until SIGINT or SIGTERM arrives or the output is
// closed; gives exitSuccess then. Raises ToolFailure when the watch fails.
int runWatch(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
