// Settings as the commands show them: a key with its value and, for a tree, its children.
// Only what the library reads as a key is a setting: comments and elements that no key can
// name are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config_store.h"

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

// The setting at `key`; none when the key does not exist. `withSubtree` reads all below it.
std::optional<Setting> settingAt(ConfigStore& store, const std::string& key, bool withSubtree);

// The settings directly below `key`, in the order of the file, each with its subtree when
// `withSubtree` holds.
std::vector<Setting> settingsBelow(ConfigStore& store, const std::string& key, bool withSubtree);

// The settings at the top of the store's section, across all its files. Raises ToolFailure
// when the section has no configuration file.
std::vector<Setting> sectionSettings(ConfigStore& store, bool withSubtree);

}  // namespace vemra_tool
