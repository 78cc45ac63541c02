// How the commands print: plain lines that scripts can split, or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "settings.h"

namespace vemra_tool {

// "integer", "text" or "none".
const char* typeName(ValueKind kind);

// get: the value as stored, on one line; nothing for a key without a value.
void printValue(std::ostream& out, const SettingValue& value);
// list: one line per setting, "key<TAB>type<TAB>value" ("key<TAB>none" without a value).
void printList(std::ostream& out, const std::vector<Setting>& settings);
// tree: one line per setting, "name = value" or "name", two spaces deeper per level.
void printTree(std::ostream& out, const std::vector<Setting>& settings);

// get --json: {"key", "section", "type", "value"}.
nlohmann::ordered_json valueJson(const std::string& key, const char* section,
                                 const SettingValue& value);
// One setting: {"key", "name", "type", "value", "text" when the element has text}, then
// "children" (an array, for a tree) or "hasChildren" (for a list).
nlohmann::ordered_json settingJson(const Setting& setting, bool withSubtree);
nlohmann::ordered_json settingsJson(const std::vector<Setting>& settings, bool withSubtree);
void printJson(std::ostream& out, const nlohmann::ordered_json& json);

}  // namespace vemra_tool
