#include "output.h"

#include <cstdio>

namespace vemra_tool {

namespace {

// Line-based output keeps one setting per line: control characters in a value are written
// as C escapes. The exact text is what get and --json give.
std::string oneLine(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (char character : text) {
        const unsigned char code = static_cast<unsigned char>(character);
        if (character == '\n') {
            line += "\\n";
        } else if (character == '\t') {
            line += "\\t";
        } else if (character == '\r') {
            line += "\\r";
        } else if (code < 0x20 || code == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
            line += escaped;
        } else {
            line += character;
        }
    }
    return line;
}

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

nlohmann::ordered_json jsonValue(const SettingValue& value) {
    switch (value.kind) {
        case ValueKind::Integer:
            return value.integer;
        case ValueKind::Text:
            return value.text;
        case ValueKind::None:
            break;
    }
    return nullptr;
}

void printTreeLevel(std::ostream& out, const std::vector<Setting>& settings,
                    const std::string& indent) {
    for (const Setting& setting : settings) {
        out << indent << oneLine(setting.name);
        if (setting.value.kind != ValueKind::None) {
            out << " = " << oneLine(valueText(setting.value));
        }
        out << '\n';
        printTreeLevel(out, setting.children, indent + "  ");
    }
}

}  // namespace

const char* typeName(ValueKind kind) {
    switch (kind) {
        case ValueKind::Integer:
            return "integer";
        case ValueKind::Text:
            return "text";
        case ValueKind::None:
            break;
    }
    return "none";
}

void printValue(std::ostream& out, const SettingValue& value) {
    if (value.kind != ValueKind::None) {
        out << valueText(value) << '\n';
    }
}

void printList(std::ostream& out, const std::vector<Setting>& settings) {
    for (const Setting& setting : settings) {
        out << oneLine(setting.key) << '\t' << typeName(setting.value.kind);
        if (setting.value.kind != ValueKind::None) {
            out << '\t' << oneLine(valueText(setting.value));
        }
        out << '\n';
    }
}

void printTree(std::ostream& out, const std::vector<Setting>& settings) {
    printTreeLevel(out, settings, "");
}

nlohmann::ordered_json valueJson(const std::string& key, const char* section,
                                 const SettingValue& value) {
    return {{"key", key},
            {"section", section},
            {"type", typeName(value.kind)},
            {"value", jsonValue(value)}};
}

nlohmann::ordered_json settingJson(const Setting& setting, bool withSubtree) {
    nlohmann::ordered_json json = {{"key", setting.key},
                                   {"name", setting.name},
                                   {"type", typeName(setting.value.kind)},
                                   {"value", jsonValue(setting.value)}};
    if (setting.text) {
        json["text"] = *setting.text;
    }
    if (withSubtree) {
        json["children"] = settingsJson(setting.children, true);
    } else {
        json["hasChildren"] = setting.hasChildren;
    }
    return json;
}

nlohmann::ordered_json settingsJson(const std::vector<Setting>& settings, bool withSubtree) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const Setting& setting : settings) {
        json.push_back(settingJson(setting, withSubtree));
    }
    return json;
}

void printJson(std::ostream& out, const nlohmann::ordered_json& json) {
    // A stored text that is not valid UTF-8 still gives valid JSON.
    out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace vemra_tool
