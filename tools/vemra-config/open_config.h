// The module the commands work with, over the configuration directory.
#pragma once

#include <string>

#include "vemra_config.hpp"

namespace vemra_tool {

// A module over `directory` (an absolute path) whose writes change what a read of the key
// finds (a named value element included), and where a key whose name no element can hold is
// created as one: what a dump holds loads back as it was. Raises ToolFailure when it cannot be
// opened.
vemra::Config openConfig(const vemra::Library& library, const std::string& directory);

}  // namespace vemra_tool
