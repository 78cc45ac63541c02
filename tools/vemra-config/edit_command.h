// edit: the section, or a key with everything below it, in the user's editor as a dump.
#pragma once

#include <string>

#include "command_line.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Writes the dump of invocation.sections (invocation.key's subtree when it is not empty) to a
// temporary file, runs $VISUAL or $EDITOR (else vi) on it and applies what the editor left
// there as load would, with the keys removed in the editor deleted. Gives the exit status;
// raises ToolFailure (exitUsage for a refused file, which is then kept for another try).
int runEdit(const vemra::Config& config, const Invocation& invocation);

}  // namespace vemra_tool
