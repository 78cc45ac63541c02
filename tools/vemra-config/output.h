// How the commands print: plain lines that scripts can split, KEY=VALUE lines, or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "settings.h"

namespace vemra_tool {

// The number a stored text holds when the text is the plain decimal form of a 32-bit integer
// ("7", "-12"; not "007", "+7", "-0" or "99999999999"): only such a text shows as an integer.
std::optional<int32_t> canonicalInteger(const std::string& text);

// "integer", "text" or "none".
const char* typeName(const SettingValue& value);

// `text` on one line: C0 and C1 control characters, DEL, U+2028 and U+2029 written as
// escapes (\n, \t, \r, \xHH, \uHHHH), so that a stored text can neither break a line nor send
// a terminal control sequence. Everything else is kept as it is.
std::string escapeControls(const std::string& text);

// get: the value as stored, on one line; nothing for a key without a value.
void printValue(std::ostream& out, const SettingValue& value);
// list: one line per setting, "key<TAB>type<TAB>value" ("key<TAB>none" without a value).
void printList(std::ostream& out, const std::vector<Setting>& settings);
// tree: one line per setting, "name = value" or "name", two spaces deeper per level.
void printTree(std::ostream& out, const std::vector<Setting>& settings);
// list --flat, list -r, tree --flat: "key=value" or "key" records, each with its subtree when
// `withSubtree` holds. With `nullTerminated` each record ends in NUL and is not escaped.
void printFlat(std::ostream& out, const std::vector<Setting>& settings, bool withSubtree,
               bool nullTerminated);

// get --json: {"key", "section", "type", "value"}; `asStored` shows a text as text, also
// when it is the form of an integer.
nlohmann::ordered_json valueJson(const std::string& key, const char* section,
                                 const SettingValue& value, bool asStored);
// One setting: {"key", "name", "type", "value", "text" when the element has text}, then
// "children" (an array, for a tree) or "hasChildren" (for a list).
nlohmann::ordered_json settingJson(const Setting& setting, bool withSubtree);
nlohmann::ordered_json settingsJson(const std::vector<Setting>& settings, bool withSubtree);
// Indented JSON and a newline.
void printJson(std::ostream& out, const nlohmann::ordered_json& json);
// `json` on one line and a newline.
void printJsonLine(std::ostream& out, const nlohmann::ordered_json& json);

}  // namespace vemra_tool
