// delete: one key and everything below it.
#pragma once

#include <string>

#include "vemra_config.hpp"

namespace vemra_tool {

// Deletes `key` with everything below it. Raises ToolFailure.
void runDelete(const vemra::Settings& store, const std::string& key);

}  // namespace vemra_tool
