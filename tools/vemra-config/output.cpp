/*
 * Turns settings that have already been read into plain lines, KEY=VALUE records or JSON, without
 * going back to the store. The line formats get a value's text from valueText and pass it through
 * escapeControls; printValue and the NUL-terminated records write it raw. JSON is built in layers:
 * entryJson makes the shape of one key, settingJson extends it, and settingsJson and settingJson
 * call each other down the tree. typeName serves both printList and entryJson, so the two name
 * types alike.
 */
#include "output.h"

#include <cstdio>

#include "command_line.h"

namespace vemra_tool {

namespace {

void appendEscape(std::string& line, const char* format, unsigned code) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, format, code);
    line += escaped;
}

// The result is not escaped, so the caller decides on that. Kind None gives the same empty string
// as an empty text, which is why callers that print a separator test the kind first.
std::string valueText(const SettingValue& value) {
    switch (value.kind) {
        case ValueKind::Integer:
            return std::to_string(value.integer);
        case ValueKind::Text:
            return value.text;
        case ValueKind::None:
            break;
    }
    return {};
}

// Parents come before their children, and the recursion ends at a setting whose children are
// empty.
void printTreeLevel(std::ostream& out, const std::vector<Setting>& settings,
                    const std::string& indent) {
    for (const Setting& setting : settings) {
        out << indent << escapeControls(setting.name);
        if (setting.value.kind != ValueKind::None) {
            out << " = " << escapeControls(valueText(setting.value));
        }
        out << '\n';
        printTreeLevel(out, setting.children, indent + "  ");
    }
}

}  // namespace

const char* typeName(const SettingValue& value) {
    switch (value.kind) {
        case ValueKind::Integer:
            return "integer";
        case ValueKind::Text:
            // A stored "7" with `canonical` set counts as an integer, while "007" has none and
            // stays text.
            return value.canonical ? "integer" : "text";
        case ValueKind::None:
            break;
    }
    return "none";
}

std::string escapeControls(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        // Where char is signed, a byte such as 0xc2 would be negative without this cast and would
        // pass the test for codes below 0x20.
        const unsigned char code = static_cast<unsigned char>(text[index]);
        // Past the end, 0 stands for the absent byte. It matches none of the ranges below, so a
        // sequence cut off at the end of the text is copied as it is.
        const unsigned char next =
            index + 1 < text.size() ? static_cast<unsigned char>(text[index + 1]) : 0;
        const unsigned char third =
            index + 2 < text.size() ? static_cast<unsigned char>(text[index + 2]) : 0;
        if (code == '\n') {
            line += "\\n";
        } else if (code == '\t') {
            line += "\\t";
        } else if (code == '\r') {
            line += "\\r";
        } else if (code < 0x20 || code == 0x7f) {
            // Newline, tab and carriage return are also below 0x20, so their branches must come
            // first. Escape (0x1b) becomes \x1b.
            appendEscape(line, "\\x%02x", code);
        } else if (code == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080 to U+009F in UTF-8: the C1 controls (U+009B starts a terminal sequence).
            appendEscape(line, "\\u%04x", next);
            // In this range the second byte equals the code point (C2 9B is U+009B), so it was
            // printed directly. It is skipped here, or the next round would copy it as a stray
            // byte.
            index += 1;
        } else if (code == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            // U+2028 and U+2029 end a line for many readers.
            appendEscape(line, "\\u%04x", 0x2000u + third - 0x80u);
            // With a third byte of 0xa8 the sum is 0x2000 + 0xa8 - 0x80 = 0x2028. Both trailing
            // bytes are used up.
            index += 2;
        } else {
            line += static_cast<char>(code);
        }
    }
    return line;
}

// An empty text prints an empty line and kind None prints nothing, so the two can be told apart.
void printValue(std::ostream& out, const SettingValue& value) {
    if (value.kind != ValueKind::None) {
        out << valueText(value) << '\n';
    }
}

// `files` must hold an entry for each setting in the same order, since one index serves both.
void printList(std::ostream& out, const std::vector<Setting>& settings,
               const std::vector<std::string>* files) {
    for (size_t index = 0; index < settings.size(); ++index) {
        const Setting& setting = settings[index];
        if (files != nullptr) {
            out << escapeControls((*files)[index]) << '\t';
        }
        out << escapeControls(setting.key) << '\t' << typeName(setting.value);
        if (setting.value.kind != ValueKind::None) {
            out << '\t' << escapeControls(valueText(setting.value));
        }
        out << '\n';
    }
}

void printTree(std::ostream& out, const std::vector<Setting>& settings) {
    printTreeLevel(out, settings, "");
}

namespace {

// `record` is shared by reference through the whole recursion and counts in printing order: A, its
// child A/B and then C take files 0, 1 and 2. Records beyond the end of `files` are printed
// without a file.
void printFlatRecords(std::ostream& out, const std::vector<Setting>& settings, bool withSubtree,
                      bool nullTerminated, const std::vector<std::string>* files, size_t& record) {
    for (const Setting& setting : settings) {
        if (files != nullptr && record < files->size()) {
            const std::string& file = (*files)[record];
            out << (nullTerminated ? file : escapeControls(file)) << '\t';
        }
        ++record;
        if (nullTerminated) {
            out << setting.key;
            if (setting.value.kind != ValueKind::None) {
                out << '=' << valueText(setting.value);
            }
            // This must be a char: the string literal "\0" would write nothing.
            out << '\0';
        } else {
            out << escapeControls(setting.key);
            if (setting.value.kind != ValueKind::None) {
                out << '=' << escapeControls(valueText(setting.value));
            }
            out << '\n';
        }
        if (withSubtree) {
            printFlatRecords(out, setting.children, true, nullTerminated, files, record);
        }
    }
}

}  // namespace

// The count starts here, once for the whole output rather than for each level.
void printFlat(std::ostream& out, const std::vector<Setting>& settings, bool withSubtree,
               bool nullTerminated, const std::vector<std::string>* files) {
    size_t record = 0;
    printFlatRecords(out, settings, withSubtree, nullTerminated, files, record);
}

nlohmann::ordered_json entryJson(const char* section, const std::string& key,
                                 const SettingValue& value) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, and
    // ordered_json keeps the members in the order they are added.
    nlohmann::ordered_json json = {{"section", section}, {"key", key}, {"type", typeName(value)}};
    switch (value.kind) {
        case ValueKind::Integer:
            json["value"] = std::to_string(value.integer);
            json["integer"] = value.integer;
            break;
        case ValueKind::Text:
            // The text is kept beside the number: "20" with `canonical` 20 gives both, "007" gives
            // only "value".
            json["value"] = value.text;
            if (value.canonical) {
                json["integer"] = *value.canonical;
            }
            break;
        case ValueKind::None:
            json["value"] = nullptr;
            break;
    }
    return json;
}

nlohmann::ordered_json settingJson(const char* section, const Setting& setting, bool withSubtree) {
    nlohmann::ordered_json json = entryJson(section, setting.key, setting.value);
    json["name"] = setting.name;
    if (setting.text) {
        json["text"] = *setting.text;
    }
    if (withSubtree) {
        // Children are written even when the array is empty, so a tree needs no "hasChildren".
        json["children"] = settingsJson(section, setting.children, true);
    } else {
        json["hasChildren"] = setting.hasChildren;
    }
    return json;
}

nlohmann::ordered_json settingsJson(const char* section, const std::vector<Setting>& settings,
                                    bool withSubtree) {
    // A default-constructed value would print as null when there are no settings; this prints as
    // [].
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const Setting& setting : settings) {
        json.push_back(settingJson(section, setting, withSubtree));
    }
    return json;
}

// The default error handler would throw on invalid UTF-8 instead of replacing it.
void printJson(std::ostream& out, const nlohmann::ordered_json& json) {
    // A stored text that is not valid UTF-8 still gives valid JSON.
    out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

// An indent of -1 selects the compact form. Newlines within strings are escaped by JSON, so each
// call writes exactly one line.
void printJsonLine(std::ostream& out, const nlohmann::ordered_json& json) {
    out << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace vemra_tool
