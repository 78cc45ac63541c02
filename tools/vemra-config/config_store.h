// One configuration module over a directory and one of its sections, and the operations the
// commands need, all through the library's entry table. A failing call raises ToolFailure
// with the text the library reported, or a plain description of its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vemra_config.h"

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

// What a watch reports: the key, how it changed and what it holds now.
struct KeyChange {
    std::string key;
    // CFG_KEY_ADDED, CFG_KEY_CHANGED or CFG_KEY_REMOVED.
    int32_t change = 0;
    // Kind Text or None.
    SettingValue value;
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

// A watch over a key's subtree; closes the watch when it goes.
class ChangeWatch {
  public:
    ChangeWatch(const VemraConfigModuleV2& table, ConfigWatchHandle watch);
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch();

    // Polls readable when something may have changed; owned by the watch.
    int descriptor();
    // The next change that is pending; none when there is none. Never blocks.
    std::optional<KeyChange> next();

  private:
    [[noreturn]] void failChange(ConfigStatus status);

    const VemraConfigModuleV2& table_;
    ConfigWatchHandle watch_;
};

class ConfigLibrary;

class ConfigStore {
  public:
    // A module over `directory` (an absolute path) working in `section` (0 personal, 1 shared).
    ConfigStore(const ConfigLibrary& library, std::string directory, uint32_t section);
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;
    ~ConfigStore();

    const std::string& directory() const { return directory_; }
    uint32_t section() const { return section_; }

    // The value at `key` exactly as stored (kind Text, "007" stays "007"), or kind None for a
    // key without a value; none when the key does not exist.
    std::optional<SettingValue> read(const std::string& key);
    // The value of an existing `key` read as a 32-bit integer (the library's reading: "007"
    // gives 7); none when its text is no integer.
    std::optional<int32_t> readInteger(const std::string& key);
    // The value at `key`, or `fallback` (an integer or a text) when the key does not exist.
    SettingValue readOrDefault(const std::string& key, const SettingValue& fallback);
    void write(const std::string& key, const SettingValue& value);
    void remove(const std::string& key);
    // KEY_EXISTS and KEY_WRITABLE.
    int32_t query(const std::string& key);
    // The children of `key`; none when the key has no element that can have children.
    std::optional<ChildWalk> children(const std::string& key);
    // The top-level keys of the section across its files; none when the library finds none
    // (the section has no file, or it cannot take one of them).
    std::optional<ChildWalk> sectionKeys();
    // Applies `changes` in one batch: the changes of one file are saved together or not at all.
    void apply(const std::vector<SettingChange>& changes);
    // A watch over `key`'s subtree (the whole section for an empty key).
    ChangeWatch watch(const std::string& key);

    // Ends the tool when the directory holds no configuration file of either section: a
    // mistyped --dir is no empty configuration. Does nothing for a library without the
    // second table.
    void requireConfigurationFiles();
    // The path of the section's own configuration file (Personal.xml, Shared.xml) as the
    // library names it; none for a library without the second table.
    std::optional<std::string> sectionFilePath() const;
    // Whether the section's own configuration file is missing; false when the library cannot
    // name it.
    bool sectionFileMissing() const;
    // Creates the section's own file, holding an empty document; raises ToolFailure when it
    // exists or cannot be written.
    void createSectionFile();
    // Ends the tool for a section without its own configuration file, saying how to start it.
    [[noreturn]] void failSectionFileMissing() const;

    // Ends the tool for a key that the library did not find: the key is missing, or its
    // configuration file, or the file is no configuration document (then saying why).
    [[noreturn]] void failNotFound(const std::string& key);

    // The path of the configuration file that `key` lives in (the section's own file for an
    // empty key), whether or not the key exists; none when that file does not exist, or the
    // library lacks the entry. Ends the tool, saying why, when the file exists and is no
    // configuration document.
    std::optional<std::string> keyFile(const std::string& key);

  private:
    friend class ChildWalk;

    // A module over the same directory, working in `section`.
    ConfigStore(const ConfigStore& store, uint32_t section);
    // Ends the tool with the library's report of the call just made, for people: the
    // report's description after `context`, and the whole report for --verbose.
    [[noreturn]] void failWithReport(int exitStatus, const std::string& context);

    const ConfigLibrary& library_;

    const VemraConfigModuleV1& table_;
    // Null for a library without the second table.
    const VemraConfigModuleV2* tableV2_;
    std::string directory_;
    uint32_t section_;
    ConfigModuleHandle module_ = nullptr;

    ConfigKey keyOf(const std::string& key) const;
    // Reads with the given request; none when the library left the record as it was.
    std::optional<SettingValue> readRecord(const ConfigKey& key, ConfigStatus& status);
    std::optional<SettingValue> readExactText(const std::string& key);
    // read through the second table's readValue: the text and whether it is an integer's
    // canonical form, from one read.
    std::optional<SettingValue> readWithReading(const std::string& key);
    [[noreturn]] void fail(ConfigStatus status, const std::string& key);
    // The second table, or a ToolFailure saying that the library lacks it.
    const VemraConfigModuleV2& tableV2(const char* command) const;
    [[noreturn]] void failIteration(ConfigStatus status);
};

}  // namespace vemra_tool
