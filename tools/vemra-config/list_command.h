// list: the keys of a section or below a key, and the printing of keys that tree shares.
#pragma once

#include <ostream>
#include <vector>

#include "command_line.h"
#include "settings.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Prints `settings` in invocation.layout, each key's subtree too when `tree` or
// invocation.recursive, each key's file with invocation.showOrigin; as a tree when `tree`.
void printSettings(const vemra::Settings& store, std::ostream& out, const Invocation& invocation,
                   const std::vector<Setting>& settings, bool tree);

// Prints the keys of the section, or those below invocation.key (all of them when
// invocation.recursive). Raises ToolFailure, with exitNotFound for a missing key.
void runList(const vemra::Settings& store, const Invocation& invocation, std::ostream& out);

}  // namespace vemra_tool
