// set: one key's value, or the key without a value.
#pragma once

#include <string>

#include "setting_value.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// Stores `value` at `key`, or the key without a value for kind None. Raises ToolFailure.
void setValue(const vemra::Settings& store, const std::string& key, const SettingValue& value);

}  // namespace vemra_tool
