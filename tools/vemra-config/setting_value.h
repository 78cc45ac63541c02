// A setting's value as the commands show and store it, and one change of a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vemra_tool {

enum class ValueKind { None, Integer, Text };

struct SettingValue {
    ValueKind kind = ValueKind::None;
    int32_t integer = 0;
    std::string text;
    // For a stored text: the number it is the canonical form of, as the library tells
    // (readValue's CFG_READING_CANONICAL: "7", "-12"; not "007" or "+7"). The tool keeps no
    // rule of its own: a text the library has not read as stored (a default, a watch's text
    // that the key no longer holds) has none.
    std::optional<int32_t> canonical;

    static SettingValue ofInteger(int32_t number) { return {ValueKind::Integer, number, {}, {}}; }
    static SettingValue ofText(std::string text) {
        return {ValueKind::Text, 0, std::move(text), {}};
    }
};

// One change of a batch: store `value` at `key` (kind None: create the key without a value),
// or delete the key with everything below it.
struct SettingChange {
    std::string key;
    bool remove = false;
    SettingValue value;
};

}  // namespace vemra_tool
