// reset: a section, or a key with everything below it, deleted after a question.
#pragma once

#include <ostream>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Deletes the whole section, or invocation.key and everything below it, in one batch, after
// the user confirms on the standard input unless invocation.confirmed; prints each key removed.
// Gives exitSuccess; raises ToolFailure (exitUsage when the user declines).
int runReset(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
