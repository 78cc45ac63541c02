// Changes of one section applied as one batch: the changes of one file are saved together or
// not at all.
#pragma once

#include <vector>

#include "setting_value.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Applies `changes` to the store's section in one batch; does nothing for none. Raises
// ToolFailure, naming the file that refused them where the library's reason does not.
void applyChanges(const vemra::Settings& store, const std::vector<SettingChange>& changes);

}  // namespace vemra_tool
