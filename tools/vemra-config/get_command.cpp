#include "get_command.h"

#include <cstdint>
#include <optional>
#include <string>

#include "key_failure.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// The file `key` lives in and a tab, for --show-origin.
std::string originColumn(const vemra::Settings& store, const std::string& key) {
    return keyFile(store, key).value_or("-") + "\t";
}

// What get --default gives for a missing key: the default, where the key's file exists (the
// library reads a default only from a file), else the failure of a missing file.
SettingValue fallbackValue(const vemra::Settings& store, const std::string& key,
                           const SettingValue& fallback) {
    if (!keyFile(store, key)) {
        failNotFound(store, key);
    }
    return fallback;
}

}  // namespace

void runGet(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    const char* section = sectionOption(invocation.section());
    const std::optional<vemra::Reading> stored = readingAt(store, key);
    std::optional<SettingValue> value;
    if (stored) {
        value = valueOf(*stored);
    }
    std::optional<int32_t> reading;
    bool fallback = false;
    if (!value) {
        if (!invocation.fallback) {
            if (invocation.json) {
                // Scripts reading JSON get JSON, also for a missing key; the status tells too.
                try {
                    failNotFound(store, key);
                } catch (const ToolFailure& failure) {
                    if (failure.exitStatus() != exitNotFound) {
                        throw;
                    }
                    printJson(out,
                              nlohmann::ordered_json{
                                  {"section", section}, {"key", key}, {"error", failure.what()}});
                    out.flush();
                    throw;
                }
            }
            failNotFound(store, key);
        }
        value = fallbackValue(store, key, *invocation.fallback);
        fallback = true;
    } else if (invocation.type == RequestedType::Integer && value->kind != ValueKind::None) {
        // The library's reading of the stored text: "007" gives 7.
        reading = stored->integer;
        if (!reading) {
            throw ToolFailure(exitFailure, "the value of " + key + " is not an integer");
        }
    }
    if (invocation.json) {
        nlohmann::ordered_json json = entryJson(section, key, *value);
        if (reading) {
            json["type"] = "integer";
            json["integer"] = *reading;
        }
        if (fallback) {
            json["default"] = true;
        }
        if (invocation.showOrigin) {
            json["file"] = keyFile(store, key).value_or("");
        }
        printJson(out, json);
        return;
    }
    if (invocation.showOrigin) {
        out << originColumn(store, key);
    }
    if (reading) {
        out << *reading << '\n';
    } else if (invocation.showOrigin && value->kind == ValueKind::None) {
        out << '\n';
    } else {
        printValue(out, *value);
    }
}

}  // namespace vemra_tool
