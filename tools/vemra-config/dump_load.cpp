#include "dump_load.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// One key of a dump.
struct DumpedKey {
    std::string key;
    // Kind Text or None.
    SettingValue value;
};

struct DumpedSection {
    uint32_t section = 0;
    std::vector<DumpedKey> keys;
};

void flatten(const std::vector<Setting>& settings, std::vector<DumpedKey>& keys) {
    for (const Setting& setting : settings) {
        keys.push_back({setting.key, setting.value});
        flatten(setting.children, keys);
    }
}

nlohmann::ordered_json dumpJson(const std::vector<DumpedKey>& keys) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const DumpedKey& key : keys) {
        nlohmann::ordered_json entry = {{"key", key.key}};
        if (key.value.kind != ValueKind::None) {
            entry["value"] = key.value.text;
        }
        json.push_back(std::move(entry));
    }
    return json;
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
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw ToolFailure(exitNotFound, "cannot open the dump " + file);
    }
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        throw ToolFailure(exitFailure, "cannot read the dump " + file);
    }
    return text;
}

[[noreturn]] void failDump(const std::string& file, const std::string& reason) {
    throw ToolFailure(exitFailure, (file == "-" ? std::string("the standard input") : file) +
                                       " is not a dump: " + reason);
}

// The sections of a dump, checked whole before anything is changed.
std::vector<DumpedSection> parseDump(const std::string& file, const std::string& text) {
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        failDump(file, "no valid JSON");
    }
    if (!json.is_object()) {
        failDump(file, "not a JSON object");
    }
    std::vector<DumpedSection> sections;
    for (const char* name : {"personal", "shared"}) {
        if (!json.contains(name)) {
            continue;
        }
        const nlohmann::json& keys = json[name];
        if (!keys.is_array()) {
            failDump(file, std::string("\"") + name + "\" is not an array");
        }
        DumpedSection section;
        section.section = std::string(name) == "personal" ? 0 : 1;
        std::set<std::string> seen;
        for (const nlohmann::json& entry : keys) {
            const std::string where =
                std::string(name) + " entry " + std::to_string(section.keys.size() + 1);
            if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
                entry["key"].get<std::string>().empty()) {
                failDump(file, where + " has no key");
            }
            for (const auto& member : entry.items()) {
                if (member.key() != "key" && member.key() != "value") {
                    failDump(file, where + " has an unknown member \"" + member.key() + "\"");
                }
            }
            DumpedKey key;
            key.key = entry["key"].get<std::string>();
            if (!seen.insert(key.key).second) {
                failDump(file, where + " repeats the key " + escapeControls(key.key));
            }
            if (entry.contains("value") && !entry["value"].is_null()) {
                if (!entry["value"].is_string()) {
                    failDump(file, where + " has a value that is no text");
                }
                key.value = SettingValue::ofText(entry["value"].get<std::string>());
            }
            section.keys.push_back(std::move(key));
        }
        sections.push_back(std::move(section));
    }
    for (const auto& member : json.items()) {
        if (member.key() != "personal" && member.key() != "shared") {
            failDump(file, "unknown section \"" + member.key() + "\"");
        }
    }
    return sections;
}

bool sameValue(const SettingValue& left, const SettingValue& right) {
    return left.kind == right.kind && left.text == right.text;
}

bool isBelow(const std::string& key, const std::string& ancestor) {
    return key.size() > ancestor.size() && key.compare(0, ancestor.size(), ancestor) == 0 &&
           key[ancestor.size()] == '/';
}

std::string changeLine(const char* change, const std::string& key, const SettingValue& value) {
    std::string line = std::string(change) + " " + escapeControls(key);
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
    // Keys that the library will store under another name (spaces are dropped from element
    // names; only a named value element keeps them, and the library writes none).
    std::vector<std::string> renamed;
};

LoadPlan planLoad(ConfigStore& store, const DumpedSection& dumped, bool replace) {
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
        std::optional<SettingValue> current = store.read(key.key);
        bool rewritten = false;
        for (const std::string& ancestor : cleared) {
            rewritten = rewritten || isBelow(key.key, ancestor);
        }
        if (!current) {
            plan.description += changeLine("added", key.key, key.value);
            if (key.key.find(' ') != std::string::npos) {
                plan.renamed.push_back(key.key);
            }
        } else if (replace && current->kind != ValueKind::None &&
                   key.value.kind == ValueKind::None) {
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
                if (dumpedKeys.count(child.key) != 0 || removed.count(child.key) != 0) {
                    continue;
                }
                bool cut = false;
                for (const std::string& ancestor : cleared) {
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
    plan.changes = std::move(removals);
    plan.changes.insert(plan.changes.end(), stores.begin(), stores.end());
    return plan;
}

}  // namespace

int runDump(const ConfigLibrary& library, const std::string& directory,
            const Invocation& invocation, std::ostream& out) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (uint32_t section : invocation.sections) {
        ConfigStore store(library, directory, section);
        std::vector<Setting> settings;
        if (!invocation.key.empty()) {
            std::optional<Setting> setting = settingAt(store, invocation.key, true);
            if (!setting) {
                store.failNotFound(invocation.key);
            }
            settings.push_back(std::move(*setting));
        } else if (invocation.sections.size() == 1 || store.sectionKeys()) {
            // Of both sections, one that has no file yet dumps as empty.
            settings = sectionSettings(store, true);
        }
        std::vector<DumpedKey> keys;
        flatten(settings, keys);
        json[sectionOption(section)] = dumpJson(keys);
    }
    printJson(out, json);
    return exitSuccess;
}

int runLoad(const ConfigLibrary& library, const std::string& directory,
            const Invocation& invocation, std::ostream& out) {
    const std::vector<DumpedSection> sections =
        parseDump(invocation.dumpFile, readDump(invocation.dumpFile));
    // A section that was never started fails before the other one is changed.
    for (const DumpedSection& dumped : sections) {
        ConfigStore store(library, directory, dumped.section);
        if (!dumped.keys.empty() && store.sectionFileMissing()) {
            store.failSectionFileMissing();
        }
    }
    for (const DumpedSection& dumped : sections) {
        ConfigStore store(library, directory, dumped.section);
        const LoadPlan plan = planLoad(store, dumped, invocation.replace);
        if (invocation.dryRun) {
            out << plan.description;
            continue;
        }
        store.apply(plan.changes);
        for (const std::string& key : plan.renamed) {
            std::cerr << "vemra-config: note: " << escapeControls(key)
                      << " is stored without its spaces; get and set find it under either name\n";
        }
    }
    return exitSuccess;
}

}  // namespace vemra_tool
