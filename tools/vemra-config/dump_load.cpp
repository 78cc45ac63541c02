/*
 * Writes the settings of one or both sections as JSON and loads such JSON back as changes to the
 * store. parseDump reads a text twice: DumpChecker looks for faults that the finished document
 * would hide, then DumpReader sorts the entries into one key list per section. planLoad compares
 * such a list with the store and only plans; applyChanges is what writes. runLoad and applyEdit
 * therefore check the section files of the whole input before the first change, and then handle
 * the sections one after the other, with nothing here that undoes an earlier section when a later
 * one fails.
 */
#include "dump_load.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "apply_changes.h"
#include "key_failure.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

using Json = nlohmann::json;

// Appends depth first, a parent before its children, so a dump lists a key ahead of what stands
// below it. What `keys` already holds stays.
void flatten(const std::vector<Setting>& settings, std::vector<DumpedKey>& keys) {
    for (const Setting& setting : settings) {
        keys.push_back({setting.key, setting.value});
        flatten(setting.children, keys);
    }
}

std::string readDump(const std::string& file) {
    if (file == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        if (std::cin.bad()) {
            throw ToolFailure(exitFailure, "cannot read the standard input");
        }
        return text.str();
    }
    // Binary mode leaves the bytes as they are, so the positions given in messages count the bytes
    // of the file itself.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        // Saved first, because building the message below may allocate and so change errno.
        const int error = errno;
        throw ToolFailure(error == ENOENT ? exitNotFound : exitFailure,
                          "cannot open the dump " + file + ": " + std::strerror(error));
    }
    // The extra parentheses around the first argument keep this from being parsed as the
    // declaration of a function.
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        throw ToolFailure(exitFailure, "cannot read the dump " + file);
    }
    return text;
}

// "line L, column C" of the byte at `offset` (both counted from 1, the column in bytes).
std::string positionOf(const std::string& text, size_t offset) {
    // stringOffset returns the size of the text when it finds nothing; such an offset, or a larger
    // one, gives the position just after the last byte.
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t index = 0; index < offset; ++index) {
        if (text[index] == '\n') {
            ++line;
            lineStart = index + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Where the `count`th string of `text` (a member name or a text, counted from 1) begins:
// strings are the only tokens that hold a quotation mark.
size_t stringOffset(const std::string& text, size_t count) {
    size_t seen = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '"') {
            continue;
        }
        // The offset returned is that of the opening quotation mark, not of the first character
        // inside.
        if (++seen == count) {
            return index;
        }
        // Skips the rest of the string and stops on its closing mark, which the outer loop's
        // increment then steps over; otherwise that mark would count as the start of another
        // string.
        for (++index; index < text.size() && text[index] != '"'; ++index) {
            if (text[index] == '\\') {
                ++index;
            }
        }
    }
    return text.size();
}

// Reads the JSON as the parser meets it, for what its document no longer shows: a member
// given twice in one object (the document keeps the last), a NUL character in a text (no
// setting can hold one: the library would store the text cut short, or another key), and
// where a syntax error is.
class DumpChecker : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& text) override { return checkText(text); }
    bool start_object(std::size_t) override {
        // One set of names for each object now open, innermost last, so a name may come again in a
        // nested or a neighbouring object.
        members_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        // Checked ahead of the duplicate test, and counted there: member names and text values
        // share one count. Returning false from a handler stops the parser and makes sax_parse
        // return false.
        if (!checkText(name)) {
            return false;
        }
        if (!members_.empty() && !members_.back().insert(name).second) {
            problem_ = "the member \"" + escapeControls(name) + "\" is given twice in one object";
            return false;
        }
        return true;
    }
    bool end_object() override {
        members_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& failure) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 15: ..."
        std::string message = failure.what();
        const std::string::size_type at = message.find(" at line ");
        syntaxError_ = at == std::string::npos ? message : message.substr(at + 4);
        return false;
    }

    // What is wrong, with its position in `text`; empty when nothing is.
    std::string problem(const std::string& text) const {
        // A syntax error comes with the parser's own position; for the other problems the position
        // is worked out from the number of strings read so far.
        if (!syntaxError_.empty()) {
            return syntaxError_;
        }
        if (problem_.empty()) {
            return {};
        }
        return positionOf(text, stringOffset(text, strings_)) + ": " + problem_;
    }

  private:
    bool checkText(const string_t& text) {
        // Counted before the test, so that the string at fault is included and stringOffset finds
        // that one and not the one before it.
        ++strings_;
        if (text.find('\0') != std::string::npos) {
            problem_ = "a text holds a NUL character (\\u0000), which no key or value can hold";
            return false;
        }
        return true;
    }

    // The strings met so far, names and values alike, in the order of the text. It has to count
    // just as stringOffset does, or the reported position is wrong.
    size_t strings_ = 0;
    std::vector<std::set<std::string>> members_;
    std::string problem_;
    std::string syntaxError_;
};

[[noreturn]] void failDump(const std::string& source, const std::string& reason) {
    throw ToolFailure(exitUsage, source + " is not a dump: " + reason);
}

// The member names an entry may have. readEntry uses "key", "section", "value", "integer" and
// "children"; the others are accepted and have no effect. A misspelt name is refused, since "vale"
// for "value" would otherwise load a key without its value.
const char* const entryMembers[] = {"section",     "key",      "type", "value", "integer", "name",
                                    "hasChildren", "children", "text", "file",  "default"};

// Gives 0 for whatever is not "shared", so a name from a dump must be checked before it comes
// here.
uint32_t sectionNamed(const std::string& name) {
    return name == "shared" ? 1 : 0;
}

// Collects the keys of a dump, in the order given, by section, each key checked.
class DumpReader {
  public:
    DumpReader(const std::string& source, uint32_t defaultSection)
        : source_(source), defaultSection_(defaultSection) {}

    // With a `section` the entries are bound to it; without one, each entry may name its own, or
    // falls to the default section.
    void readEntries(const Json& entries, const std::string& where,
                     std::optional<uint32_t> section) {
        if (!entries.is_array()) {
            failDump(source_, where + " is not an array");
        }
        for (const Json& entry : entries) {
            readEntry(entry, section);
        }
    }

    void readEntry(const Json& entry, std::optional<uint32_t> enclosing) {
        // Numbers the entries through the whole dump in reading order, children included, so "key
        // 3" may be a child of "key 2".
        ++count_;
        const std::string where = "key " + std::to_string(count_);
        if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
            entry["key"].get<std::string>().empty()) {
            failDump(source_, where + " has no \"key\" text");
        }
        DumpedKey key;
        // The key is taken as the full path: a child's key is not joined to that of its parent.
        key.key = entry["key"].get<std::string>();
        const std::string named = where + " (" + escapeControls(key.key) + ")";
        for (const auto& member : entry.items()) {
            if (std::find(std::begin(entryMembers), std::end(entryMembers), member.key()) ==
                std::end(entryMembers)) {
                failDump(source_,
                         named + " has an unknown member \"" + escapeControls(member.key()) + "\"");
            }
        }
        uint32_t section = enclosing.value_or(defaultSection_);
        if (entry.contains("section")) {
            const Json& name = entry["section"];
            if (!name.is_string() || (name != "personal" && name != "shared")) {
                failDump(source_, named + " has a \"section\" other than personal and shared");
            }
            // An entry inside a section's list or below a parent may repeat the section but not
            // change it.
            if (enclosing && sectionNamed(name) != *enclosing) {
                failDump(source_, named + " is of the " + name.get<std::string>() +
                                      " section, in the list of the " + sectionOption(*enclosing) +
                                      " section");
            }
            section = sectionNamed(name);
        }
        // A missing "value" and a null one mean the same: the key exists without a value, kind
        // None.
        if (entry.contains("value")) {
            const Json& value = entry["value"];
            if (value.is_string()) {
                key.value = SettingValue::ofText(value.get<std::string>());
            } else if (value.is_number_integer()) {
                // Integers become text as well, 7 giving "7", because values are compared as text
                // further on. A number such as 7.5 is refused below.
                key.value = SettingValue::ofText(value.dump());
            } else if (!value.is_null()) {
                failDump(source_,
                         named + " has a value that is neither a text, an integer nor null");
            }
        }
        // Only checked, never stored. With "value" changed to "12" and "integer" left at 13 the
        // entry is refused, so an edit of the wrong member does not go unnoticed.
        if (entry.contains("integer")) {
            const Json& number = entry["integer"];
            const bool agrees = number.is_number_integer() && key.value.kind == ValueKind::Text &&
                                parseInteger(key.value.text) &&
                                number.get<int64_t>() == *parseInteger(key.value.text);
            if (!agrees) {
                failDump(source_, named +
                                      " has an \"integer\" that is not its \"value\" read as one "
                                      "(change the value; the integer only shows it)");
            }
        }
        DumpedSection& keys = sectionKeys(section);
        // Kept by section, so the same key may stand once in personal and once in shared.
        if (!seen_[section].insert(key.key).second) {
            failDump(source_, named + " is given twice in the " +
                                  std::string(sectionOption(section)) + " section");
        }
        // Done before the children are read, so the parent comes first in the list. `keys` points
        // into sections_, which may move when a section is added; do not use it after the
        // recursion.
        keys.keys.push_back(key);
        if (entry.contains("children")) {
            readEntries(entry["children"], named + "'s \"children\"", section);
        }
    }

    // Moves the result out, so the reader is spent after this call.
    std::vector<DumpedSection> sections() && { return std::move(sections_); }

  private:
    DumpedSection& sectionKeys(uint32_t section) {
        for (DumpedSection& existing : sections_) {
            if (existing.section == section) {
                return existing;
            }
        }
        // A section gets its list with its first key; one given as an empty array does not appear
        // in the result at all.
        sections_.push_back({section, {}});
        return sections_.back();
    }

    // A reference, so the caller's string must outlive the reader.
    const std::string& source_;
    uint32_t defaultSection_;
    size_t count_ = 0;
    std::map<uint32_t, std::set<std::string>> seen_;
    std::vector<DumpedSection> sections_;
};

// Compares the text as written: "007" and "7" differ. `integer` is left out, since parseDump makes
// only values of kind Text or None.
bool sameValue(const SettingValue& left, const SettingValue& right) {
    return left.kind == right.kind && left.text == right.text;
}

bool isBelow(const std::string& key, const std::string& ancestor) {
    // The slash is required: "a/b/c" is below "a/b", but "a/bc" is not, and no key is below
    // itself.
    return key.size() > ancestor.size() && key.compare(0, ancestor.size(), ancestor) == 0 &&
           key[ancestor.size()] == '/';
}

std::string changeLine(const char* change, const std::string& key, const SettingValue& value) {
    std::string line = std::string(change) + " " + escapeControls(key);
    // A key without a value shows as "added a", one with an empty text as "added a = ".
    if (value.kind != ValueKind::None) {
        line += " = " + escapeControls(value.text);
    }
    return line + "\n";
}

// What loading `dumped` into the store changes, in the order of the batch, and the lines
// that describe it.
struct LoadPlan {
    std::vector<SettingChange> changes;
    std::string description;
};

// Reads the store and writes nothing. Without `replace` nothing is removed, and a key that the
// dump gives without a value keeps the value it has in the store.
LoadPlan planLoad(const vemra::Settings& store, const DumpedSection& dumped, bool replace) {
    LoadPlan plan;
    std::set<std::string> dumpedKeys;
    for (const DumpedKey& key : dumped.keys) {
        dumpedKeys.insert(key.key);
    }
    std::vector<SettingChange> removals;
    std::set<std::string> removed;
    // A key of the dump without a value that holds one now can lose it only by being deleted
    // and stored again, with what is below it.
    std::vector<std::string> cleared;
    std::vector<SettingChange> stores;
    for (const DumpedKey& key : dumped.keys) {
        std::optional<SettingValue> current = valueAt(store, key.key);
        bool rewritten = false;
        for (const std::string& ancestor : cleared) {
            // Deleting a cleared key takes its subtree along, so a dumped key below it must be
            // stored again even when its value has not changed.
            rewritten = rewritten || isBelow(key.key, ancestor);
        }
        if (!current) {
            plan.description += changeLine("added", key.key, key.value);
        } else if (replace && current->kind != ValueKind::None &&
                   key.value.kind == ValueKind::None) {
            // Example: the store holds a = 1 and a/b = 2, the dump gives a without a value and a/b
            // = 2. The plan deletes a, then stores a and a/b, while the description only says
            // "changed a".
            removals.push_back({key.key, true, {}});
            cleared.push_back(key.key);
            plan.description += changeLine("changed", key.key, key.value);
            rewritten = true;
        } else if (!sameValue(*current, key.value) && key.value.kind != ValueKind::None) {
            plan.description += changeLine("changed", key.key, key.value);
        } else if (!rewritten) {
            continue;
        }
        stores.push_back({key.key, false, key.value});
    }
    if (replace) {
        // What stands below a loaded key and is not in the dump goes, with its subtree.
        for (const DumpedKey& key : dumped.keys) {
            for (const Setting& child : settingsBelow(store, key.key, false)) {
                // Keys of the dump stay, and `removed` keeps a child from being handled a second
                // time.
                if (dumpedKeys.count(child.key) != 0 || removed.count(child.key) != 0) {
                    continue;
                }
                bool cut = false;
                for (const std::string& ancestor : cleared) {
                    // Below a cleared key the child already goes with that key's removal, so it
                    // needs no removal of its own, but it is still described as removed.
                    cut = cut || isBelow(child.key, ancestor);
                }
                removed.insert(child.key);
                if (!cut) {
                    removals.push_back({child.key, true, {}});
                }
                std::vector<DumpedKey> gone;
                if (std::optional<Setting> subtree = settingAt(store, child.key, true)) {
                    flatten({*subtree}, gone);
                }
                for (const DumpedKey& key : gone) {
                    if (dumpedKeys.count(key.key) == 0) {
                        plan.description += "removed " + escapeControls(key.key) + "\n";
                    }
                }
            }
        }
    }
    // Removals go first: a cleared key is both deleted and stored, and the other order would
    // delete what was just stored.
    plan.changes = std::move(removals);
    plan.changes.insert(plan.changes.end(), stores.begin(), stores.end());
    return plan;
}

// A section that was never started fails before any other is changed.
void requireSectionFiles(const vemra::Config& config, const std::vector<DumpedSection>& sections) {
    for (const DumpedSection& dumped : sections) {
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(dumped.section));
        // A section without keys in the dump is not checked, as nothing would be stored in it.
        if (!dumped.keys.empty() && sectionFileMissing(store)) {
            failSectionFileMissing(store);
        }
    }
}

}  // namespace

std::vector<DumpedSection> parseDump(const std::string& source, const std::string& text,
                                     uint32_t defaultSection) {
    DumpChecker checker;
    if (!Json::sax_parse(text, &checker)) {
        failDump(source, checker.problem(text));
    }
    // The first pass has accepted this same text, so no syntax error is left to handle here.
    const Json json = Json::parse(text);
    DumpReader reader(source, defaultSection);
    if (json.is_array()) {
        // Three shapes are accepted: a list of entries, a single entry (an object with a "key"),
        // or an object with a list under "personal", "shared" or both.
        reader.readEntries(json, "the list of keys", std::nullopt);
    } else if (json.is_object() && json.contains("key")) {
        reader.readEntry(json, std::nullopt);
    } else if (json.is_object()) {
        // Names are checked before any list is read, so an unknown section is reported ahead of
        // faults inside the lists.
        for (const auto& member : json.items()) {
            if (member.key() != "personal" && member.key() != "shared") {
                failDump(source, "unknown section \"" + escapeControls(member.key()) + "\"");
            }
        }
        for (const char* name : {"personal", "shared"}) {
            if (json.contains(name)) {
                reader.readEntries(json[name], std::string("\"") + name + "\"", sectionNamed(name));
            }
        }
    } else {
        failDump(source, "not a JSON object or array");
    }
    return std::move(reader).sections();
}

std::string dumpText(const vemra::Config& config, const std::vector<uint32_t>& sections,
                     const std::string& key) {
    // The ordered variant keeps members as inserted, so the sections come out in the order of
    // `sections`.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (uint32_t section : sections) {
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(section));
        std::vector<Setting> settings;
        if (!key.empty()) {
            std::optional<Setting> setting = settingAt(store, key, true);
            // When two sections are asked for, the key must exist in both; the first one without
            // it fails the dump.
            if (!setting) {
                failNotFound(store, key);
            }
            settings.push_back(std::move(*setting));
        } else if (sections.size() == 1 || !sectionFileMissing(store)) {
            // Of both sections, one that has no file yet dumps as empty.
            settings = sectionSettings(store, true);
        }
        std::vector<DumpedKey> keys;
        flatten(settings, keys);
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const DumpedKey& dumped : keys) {
            entries.push_back(entryJson(sectionOption(section), dumped.key, dumped.value));
        }
        // Set for an empty section too, which then shows as an empty array.
        json[sectionOption(section)] = std::move(entries);
    }
    std::ostringstream text;
    printJson(text, json);
    return text.str();
}

int runDump(const vemra::Config& config, const Invocation& invocation, std::ostream& out) {
    // The text is complete before anything is written, so a failing dump leaves `out` untouched.
    out << dumpText(config, invocation.sections, invocation.key);
    return exitSuccess;
}

int runLoad(const vemra::Config& config, const Invocation& invocation, std::ostream& out) {
    const std::string source =
        invocation.dumpFile == "-" ? std::string("the standard input") : invocation.dumpFile;
    std::vector<DumpedSection> sections =
        parseDump(source, readDump(invocation.dumpFile), invocation.section());
    if (invocation.sectionGiven) {
        // --section chooses what of the dump is loaded; the rest is left alone, and said so.
        std::vector<DumpedSection> chosen;
        for (DumpedSection& dumped : sections) {
            const bool wanted = std::find(invocation.sections.begin(), invocation.sections.end(),
                                          dumped.section) != invocation.sections.end();
            if (wanted) {
                chosen.push_back(std::move(dumped));
            } else if (!dumped.keys.empty()) {
                // Goes to the error stream, so that `out` holds nothing but the plan of a dry run.
                std::cerr << "vemra-config: note: the " << sectionOption(dumped.section)
                          << " section of " << source << " is not loaded (--section "
                          << (invocation.sections.size() == 2 ? "both"
                                                              : sectionOption(invocation.section()))
                          << ")\n";
            }
        }
        // A dump whose keys are all of another section is an error, while a dump without any keys
        // loads nothing and succeeds.
        if (chosen.empty() && !sections.empty()) {
            throw ToolFailure(exitUsage,
                              source + " holds no keys of the " +
                                  (invocation.sections.size() == 2
                                       ? std::string("personal or shared")
                                       : std::string(sectionOption(invocation.section()))) +
                                  " section");
        }
        sections = std::move(chosen);
    }
    // Comes after the choice above, so a section that is not loaded needs no file. A dry run makes
    // this check too.
    requireSectionFiles(config, sections);
    for (const DumpedSection& dumped : sections) {
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(dumped.section));
        const LoadPlan plan = planLoad(store, dumped, invocation.replace);
        if (invocation.dryRun) {
            out << plan.description;
            continue;
        }
        applyChanges(store, plan.changes);
    }
    return exitSuccess;
}

// Compares the sections as dumped before the edit with the edited ones; keys missing from `edited`
// are deleted unless a kept key stands below them.
void applyEdit(const vemra::Config& config, const std::vector<DumpedSection>& original,
               const std::vector<DumpedSection>& edited, const std::vector<uint32_t>& sections) {
    for (const DumpedSection& dumped : edited) {
        if (std::find(sections.begin(), sections.end(), dumped.section) == sections.end()) {
            throw ToolFailure(exitUsage, std::string("the edit adds keys of the ") +
                                             sectionOption(dumped.section) +
                                             " section, which was not edited");
        }
    }
    requireSectionFiles(config, edited);
    for (uint32_t section : sections) {
        // Stays empty when the edit has no keys left for this section; its original keys then all
        // count as removed.
        DumpedSection after{section, {}};
        for (const DumpedSection& dumped : edited) {
            if (dumped.section == section) {
                after = dumped;
            }
        }
        std::set<std::string> kept;
        for (const DumpedKey& key : after.keys) {
            kept.insert(key.key);
        }
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(section));
        LoadPlan plan = planLoad(store, after, true);
        // What the editor removed goes, from the topmost key removed; what stands below a
        // kept key is removed by the plan already.
        std::vector<SettingChange> removals;
        std::vector<std::string> gone;
        for (const DumpedSection& before : original) {
            if (before.section != section) {
                continue;
            }
            for (const DumpedKey& key : before.keys) {
                bool holdsKept = kept.count(key.key) != 0;
                for (const std::string& other : kept) {
                    // Deleting a key takes its subtree, so one with a kept key below it must stay.
                    // With a and a/b before and only a/b after, a is left as it is, value
                    // included.
                    holdsKept = holdsKept || isBelow(other, key.key);
                }
                if (holdsKept) {
                    continue;
                }
                bool below = false;
                for (const std::string& ancestor : gone) {
                    // Relies on `original` listing parents first, as flatten does: of a, a/b and
                    // a/c, all removed, only a gets a removal.
                    below = below || isBelow(key.key, ancestor);
                }
                if (below) {
                    continue;
                }
                gone.push_back(key.key);
                bool planned = false;
                for (const SettingChange& change : plan.changes) {
                    // planLoad has already planned the deletion of what stood below a kept key, so
                    // a second one for the same key or subtree is left out.
                    planned = planned || (change.remove &&
                                          (change.key == key.key || isBelow(key.key, change.key)));
                }
                if (!planned) {
                    removals.push_back({key.key, true, {}});
                }
            }
        }
        // Put in front, so that all deletions of the batch still come before its stores.
        plan.changes.insert(plan.changes.begin(), removals.begin(), removals.end());
        applyChanges(store, plan.changes);
    }
}

}  // namespace vemra_tool
