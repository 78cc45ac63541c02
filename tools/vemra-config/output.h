// How the commands print: plain lines that scripts can split, KEY=VALUE lines, or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "settings.h"

namespace vemra_tool {

// "integer" (an integer, or a stored text that is the canonical form of one), "text" or "none".
const char* typeName(const SettingValue& value);

// `text` on one line: C0 and C1 control characters, DEL, U+2028 and U+2029 written as
// escapes (\n, \t, \r, \xHH, \uHHHH), so that a stored text can neither break a line nor send
// a terminal control sequence. Everything else is kept as it is.
std::string escapeControls(const std::string& text);

// get: the value as stored, on one line; nothing for a key without a value.
void printValue(std::ostream& out, const SettingValue& value);
// list: one line per setting, "key<TAB>type<TAB>value" ("key<TAB>none" without a value).
// `files`, when given, holds the file of each setting, printed with a tab first.
void printList(std::ostream& out, const std::vector<Setting>& settings,
               const std::vector<std::string>* files = nullptr);
// tree: one line per setting, "name = value" or "name", two spaces deeper per level.
void printTree(std::ostream& out, const std::vector<Setting>& settings);
// list --flat, list -r, tree --flat: "key=value" or "key" records, each with its subtree when
// `withSubtree` holds. With `nullTerminated` each record ends in NUL and is not escaped.
// `files`, when given, holds the file of each record in their order, printed with a tab first.
void printFlat(std::ostream& out, const std::vector<Setting>& settings, bool withSubtree,
               bool nullTerminated, const std::vector<std::string>* files = nullptr);

// The one JSON shape of a key, which every command that prints JSON uses and load reads back:
//   {"section": "personal", "key": "Printing/Margins/Top", "type": "integer", "value": "20",
//    "integer": 20}
// "value" is the text as stored (null for a key without a value); "type" is "integer" where
// that text is the plain decimal form of a 32-bit integer, and then "integer" holds the number;
// otherwise "text", or "none" without a value. A value read with --int is of type "integer".
nlohmann::ordered_json entryJson(const char* section, const std::string& key,
                                 const SettingValue& value);
// list and tree: the entry, then "name" (the last part of the key), "text" when the element
// has text, and "children" (an array, for a tree) or "hasChildren" (for a list).
nlohmann::ordered_json settingJson(const char* section, const Setting& setting, bool withSubtree);
nlohmann::ordered_json settingsJson(const char* section, const std::vector<Setting>& settings,
                                    bool withSubtree);
// Indented JSON and a newline.
void printJson(std::ostream& out, const nlohmann::ordered_json& json);
// `json` on one line and a newline.
void printJsonLine(std::ostream& out, const nlohmann::ordered_json& json);

}  // namespace vemra_tool
