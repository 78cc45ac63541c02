#include "settings.h"

#include <new>
#include <set>

#include "key_failure.h"
#include "library_failure.h"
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

// The next child of `walk`; none at its end.
std::optional<vemra::Entry> nextEntry(vemra::Children& walk) {
    vemra::Result<std::optional<vemra::Entry>> entry = walk.next(std::nothrow);
    if (!entry) {
        failWith(entry.error());
    }
    return std::move(entry.value());
}

// The children of `key`; none when the key has no element that can have children.
std::optional<vemra::Children> childrenOf(const vemra::Settings& store, const std::string& key) {
    vemra::Result<vemra::Children> walk = store.children(std::nothrow, key);
    if (!walk) {
        if (walk.error().status() == CFG_NOT_FOUND) {
            return std::nullopt;
        }
        failKey(store, walk.error(), key);
    }
    return std::move(walk).value();
}

void readChildren(const vemra::Settings& store, vemra::Children& walk, const std::string& parentKey,
                  bool withSubtree, std::vector<Setting>& settings) {
    // Of several elements with one name, a key reads the first: each key is shown once.
    std::set<std::string> seen;
    while (std::optional<vemra::Entry> entry = nextEntry(walk)) {
        if (!seen.insert(entry->path()).second) {
            continue;
        }
        // Comments and elements that no key can name are reported by the iteration too; only
        // what reads as a key is a setting.
        std::optional<SettingValue> value = valueAt(store, entry->path());
        if (!value) {
            continue;
        }
        Setting setting;
        setting.key = entry->path();
        setting.name = nameBelow(parentKey, entry->path());
        setting.value = std::move(*value);
        setting.text = entry->content();
        setting.hasChildren = entry->hasChildren();
        if (withSubtree && setting.hasChildren) {
            vemra::Children children = entry->children();
            readChildren(store, children, setting.key, withSubtree, setting.children);
        }
        settings.push_back(std::move(setting));
    }
}

}  // namespace

std::optional<vemra::Reading> readingAt(const vemra::Settings& store, const std::string& key) {
    vemra::Result<std::optional<vemra::Reading>> reading = store.reading(std::nothrow, key);
    if (!reading) {
        failKey(store, reading.error(), key);
    }
    return std::move(reading.value());
}

SettingValue valueOf(const vemra::Reading& reading) {
    if (!reading.hasValue) {
        return SettingValue{};
    }
    SettingValue value = SettingValue::ofText(reading.text);
    if (reading.isCanonicalInteger) {
        value.canonical = reading.integer;
    }
    return value;
}

std::optional<SettingValue> valueAt(const vemra::Settings& store, const std::string& key) {
    const std::optional<vemra::Reading> reading = readingAt(store, key);
    if (!reading) {
        return std::nullopt;
    }
    return valueOf(*reading);
}

std::optional<Setting> settingAt(const vemra::Settings& store, const std::string& key,
                                 bool withSubtree) {
    std::optional<SettingValue> value = valueAt(store, key);
    if (!value) {
        return std::nullopt;
    }
    Setting setting;
    setting.key = key;
    setting.name = key;
    setting.value = std::move(*value);
    if (std::optional<vemra::Children> walk = childrenOf(store, key)) {
        if (withSubtree) {
            readChildren(store, *walk, key, true, setting.children);
            setting.hasChildren = !setting.children.empty();
        } else {
            setting.hasChildren = nextEntry(*walk).has_value();
        }
    }
    return setting;
}

std::vector<Setting> settingsBelow(const vemra::Settings& store, const std::string& key,
                                   bool withSubtree) {
    std::vector<Setting> settings;
    if (std::optional<vemra::Children> walk = childrenOf(store, key)) {
        readChildren(store, *walk, key, withSubtree, settings);
    }
    return settings;
}

std::vector<Setting> sectionSettings(const vemra::Settings& store, bool withSubtree) {
    // A section file with another root element lists as empty: it is no empty configuration.
    keyFile(store, "");
    vemra::Result<vemra::Children> walk = store.children(std::nothrow);
    if (!walk) {
        if (walk.error().status() != CFG_NOT_FOUND) {
            failKey(store, walk.error(), "");
        }
        if (sectionFileMissing(store)) {
            failSectionFileMissing(store);
        }
        // The section's own file says why when it is the one the library cannot take.
        keyFile(store, "");
        throw ToolFailure(exitNotFound, std::string("cannot read the configuration files of the ") +
                                            sectionOption(store.section()) + " section in " +
                                            store.directory());
    }
    std::vector<Setting> settings;
    while (std::optional<vemra::Entry> entry = nextEntry(walk.value())) {
        Setting setting;
        setting.key = entry->path();
        setting.name = entry->path();
        setting.text = entry->content();
        setting.hasChildren = entry->hasChildren();
        std::optional<SettingValue> value = valueAt(store, entry->path());
        // An entry whose file holds only deeper keys (Personal.Jobs.Queue.xml gives "Jobs")
        // reads as no key itself: it is shown, without a value, for the keys below it. One
        // that leads to no key at all (a name no key can reach) is not.
        if (setting.hasChildren && (withSubtree || !value)) {
            // Below the entry the listing shows what the section iterator reached, which is
            // what the keys below it read.
            vemra::Children children = entry->children();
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
