#include "settings.h"

#include <set>

#include "section_file.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

std::string nameBelow(const std::string& parentKey, const std::string& key) {
    // A named value element's name may itself hold "/", so the parent's key is cut off rather
    // than the text before the last "/".
    if (key.size() > parentKey.size() + 1 && key.compare(0, parentKey.size(), parentKey) == 0 &&
        key[parentKey.size()] == '/') {
        return key.substr(parentKey.size() + 1);
    }
    std::string::size_type slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

void readChildren(ConfigStore& store, ChildWalk& walk, const std::string& parentKey,
                  bool withSubtree, std::vector<Setting>& settings) {
    // Of several elements with one name, a key reads the first: each key is shown once.
    std::set<std::string> seen;
    while (std::optional<ChildEntry> entry = walk.next()) {
        if (!seen.insert(entry->key).second) {
            continue;
        }
        // Comments and elements that no key can name are reported by the iteration too; only
        // what reads as a key is a setting.
        std::optional<SettingValue> value = store.read(entry->key);
        if (!value) {
            continue;
        }
        Setting setting;
        setting.key = entry->key;
        setting.name = nameBelow(parentKey, entry->key);
        setting.value = std::move(*value);
        setting.text = std::move(entry->text);
        setting.hasChildren = walk.currentHasChildren();
        if (withSubtree && setting.hasChildren) {
            ChildWalk children = walk.currentChildren();
            readChildren(store, children, setting.key, withSubtree, setting.children);
        }
        settings.push_back(std::move(setting));
    }
}

}  // namespace

std::optional<Setting> settingAt(ConfigStore& store, const std::string& key, bool withSubtree) {
    std::optional<SettingValue> value = store.read(key);
    if (!value) {
        return std::nullopt;
    }
    Setting setting;
    setting.key = key;
    setting.name = key;
    setting.value = std::move(*value);
    if (std::optional<ChildWalk> walk = store.children(key)) {
        if (withSubtree) {
            readChildren(store, *walk, key, true, setting.children);
            setting.hasChildren = !setting.children.empty();
        } else {
            setting.hasChildren = walk->next().has_value();
        }
    }
    return setting;
}

std::vector<Setting> settingsBelow(ConfigStore& store, const std::string& key, bool withSubtree) {
    std::vector<Setting> settings;
    if (std::optional<ChildWalk> walk = store.children(key)) {
        readChildren(store, *walk, key, withSubtree, settings);
    }
    return settings;
}

std::vector<Setting> sectionSettings(ConfigStore& store, bool withSubtree) {
    // A section file with another root element lists as empty: it is no empty configuration.
    store.keyFile("");
    std::optional<ChildWalk> walk = store.sectionKeys();
    if (!walk) {
        if (store.sectionFileMissing()) {
            store.failSectionFileMissing();
        }
        // The section's own file says why when it is the one the library cannot take.
        store.keyFile("");
        throw ToolFailure(exitNotFound, std::string("cannot read the configuration files of the ") +
                                            sectionOption(store.section()) + " section in " +
                                            store.directory());
    }
    std::vector<Setting> settings;
    while (std::optional<ChildEntry> entry = walk->next()) {
        Setting setting;
        setting.key = entry->key;
        setting.name = entry->key;
        setting.text = std::move(entry->text);
        setting.hasChildren = walk->currentHasChildren();
        std::optional<SettingValue> value = store.read(entry->key);
        // An entry whose file holds only deeper keys (Personal.Jobs.Queue.xml gives "Jobs")
        // reads as no key itself: it is shown, without a value, for the keys below it. One
        // that leads to no key at all (a name no key can reach) is not.
        if (setting.hasChildren && (withSubtree || !value)) {
            // Below the entry the listing shows what the section iterator reached, which is
            // what the keys below it read.
            ChildWalk children = walk->currentChildren();
            readChildren(store, children, setting.key, withSubtree, setting.children);
        }
        if (!value && setting.children.empty()) {
            continue;
        }
        setting.value = value.value_or(SettingValue{});
        if (!withSubtree) {
            setting.children.clear();
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

}  // namespace vemra_tool
