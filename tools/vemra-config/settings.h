// Settings as the commands show them: a key with its value and, for a tree, its children.
// Only what the library reads as a key is a setting: comments and elements that no key can
// name are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setting_value.h"
#include "vemra_config.hpp"

namespace vemra_tool {

struct Setting {
    std::string key;
    // The last part of the key below its parent ("Paper size" for "Printing/Paper size").
    std::string name;
    SettingValue value;
    // The text the key's element starts with, when it has any.
    std::optional<std::string> text;
    bool hasChildren = false;
    // Filled when the settings were read with their subtrees.
    std::vector<Setting> children;
};

// The value at `key` with its integer reading; none when the key does not exist. Raises
// ToolFailure when the library fails.
std::optional<vemra::Reading> readingAt(const vemra::Settings& store, const std::string& key);
// The value a reading gives: kind Text exactly as stored ("007" stays "007"), with the
// number it is the canonical form of, or kind None for a key without a value.
SettingValue valueOf(const vemra::Reading& reading);
// The value at `key`; none when the key does not exist.
std::optional<SettingValue> valueAt(const vemra::Settings& store, const std::string& key);

// The setting at `key`; none when the key does not exist. `withSubtree` reads all below it.
std::optional<Setting> settingAt(const vemra::Settings& store, const std::string& key,
                                 bool withSubtree);

// The settings directly below `key`, in the order of the file, each with its subtree when
// `withSubtree` holds.
std::vector<Setting> settingsBelow(const vemra::Settings& store, const std::string& key,
                                   bool withSubtree);

// The settings at the top of the store's section, across all its files. Raises ToolFailure
// when the section has no configuration file.
std::vector<Setting> sectionSettings(const vemra::Settings& store, bool withSubtree);

}  // namespace vemra_tool
