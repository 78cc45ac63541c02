#include "settings.h"

#include "section_files.h"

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
    while (std::optional<ChildEntry> entry = walk.next()) {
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
    std::vector<Setting> settings;
    for (const std::string& key : topLevelKeys(store.directory(), store.sectionName())) {
        if (std::optional<Setting> setting = settingAt(store, key, withSubtree)) {
            settings.push_back(std::move(*setting));
        }
    }
    return settings;
}

}  // namespace vemra_tool
