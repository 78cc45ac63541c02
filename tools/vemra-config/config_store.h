// One configuration module over a directory and one of its sections, and the operations the
// commands need, all through the library's entry table. A failing call raises ToolFailure
// with the text the library reported, or a plain description of its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vemra_config.h"

namespace vemra_tool {

enum class ValueKind { None, Integer, Text };

struct SettingValue {
    ValueKind kind = ValueKind::None;
    int32_t integer = 0;
    std::string text;

    static SettingValue ofInteger(int32_t number) { return {ValueKind::Integer, number, {}}; }
    static SettingValue ofText(std::string text) { return {ValueKind::Text, 0, std::move(text)}; }
};

// What the iteration tells about a child of a key.
struct ChildEntry {
    std::string key;
    // The child's text content, when it starts with text.
    std::optional<std::string> text;
};

class ConfigStore;

// A walk over the children of one key; closes its iterator when it goes.
class ChildWalk {
  public:
    ChildWalk(ConfigStore& store, ConfigIteratorHandle iterator);
    ChildWalk(ChildWalk&& other) noexcept;
    ChildWalk& operator=(ChildWalk&&) = delete;
    ~ChildWalk();

    // The next child; none at the end.
    std::optional<ChildEntry> next();
    // Whether the child last given has children of its own.
    bool currentHasChildren();
    // A walk over the children of the child last given.
    ChildWalk currentChildren();

  private:
    ConfigStore* store_;
    ConfigIteratorHandle iterator_;
};

class ConfigStore {
  public:
    // A module over `directory` (an absolute path) working in `section` (0 personal, 1 shared).
    ConfigStore(const VemraConfigModuleV1& table, std::string directory, uint32_t section);
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;
    ~ConfigStore();

    const std::string& directory() const { return directory_; }
    uint32_t section() const { return section_; }
    const char* sectionName() const;

    // The value at `key` as stored (an integer when its text is integer text); none when the
    // key does not exist.
    std::optional<SettingValue> read(const std::string& key);
    // The stored text of `key`, also when it is integer text ("007" stays "007").
    SettingValue readText(const std::string& key);
    // The value at `key`, or `fallback` (an integer or a text) when the key does not exist.
    SettingValue readOrDefault(const std::string& key, const SettingValue& fallback);
    void write(const std::string& key, const SettingValue& value);
    void remove(const std::string& key);
    // KEY_EXISTS and KEY_WRITABLE.
    int32_t query(const std::string& key);
    // The children of `key`; none when the key has no element that can have children.
    std::optional<ChildWalk> children(const std::string& key);

    // Ends the tool for a key that the library did not find.
    [[noreturn]] void failNotFound(const std::string& key);

  private:
    friend class ChildWalk;

    const VemraConfigModuleV1& table_;
    std::string directory_;
    uint32_t section_;
    ConfigModuleHandle module_ = nullptr;

    ConfigKey keyOf(const std::string& key) const;
    // Reads with the given request; none when the library left the record as it was.
    std::optional<SettingValue> readRecord(const ConfigKey& key, ConfigStatus& status);
    [[noreturn]] void fail(ConfigStatus status, const std::string& key);
    bool configFileMissing(const std::string& key) const;
    [[noreturn]] void failIteration(ConfigStatus status);
};

}  // namespace vemra_tool
