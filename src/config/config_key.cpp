/*
 * Translates between key records, element paths and configuration files. A key's section and path
 * choose a file name with the help of the module's index, and that name becomes a path in the
 * directory plus its cache entry, if indexed. In the other direction, an element's ancestors give
 * back its key path. elementPath appends the key's path unchecked, so a null one must be refused
 * by requireKeyPath first.
 */
#include "config/config_key.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config/config_module.h"
#include "config/config_names.h"
#include "config/file_choice.h"
#include "config/store_origin.h"
#include "support/code_page.h"

const char* sectionName(uint32_t section) {
    switch (section) {
        case 0:
            return ConfigNames::personalSection;
        case 1:
            return ConfigNames::sharedSection;
        default:
            throw DAXO::ArgumentException(storeOrigin(88), "Illegal key (illegal section).");
    }
}

std::string elementPath(const ConfigKey& key) {
    return std::string("/") + ConfigNames::rootElement + "/" + key.path;
}

std::string keyPathOf(const xmlNode* element) {
    std::string path;
    // Climbs by parent, putting each name in front: for b in a below the root, "b" grows to "a/b",
    // then to the root's name and "/a/b".
    for (const xmlNode* node = element; node != nullptr && node->type != XML_DOCUMENT_NODE;
         node = node->parent) {
        const char* name = node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "";
        path.insert(0, path.empty() ? std::string(name) : std::string(name) + "/");
    }
    path = Pellux::Util::fromUtf8(path);
    // With the slash in the prefix, the root element itself keeps its name as its path.
    const std::string rootPrefix = std::string(ConfigNames::rootElement) + "/";
    if (path.compare(0, rootPrefix.size(), rootPrefix) == 0) {
        path.erase(0, rootPrefix.size());
    }
    return path;
}

void requireKeyPath(const ConfigKey& key, int originLine) {
    if (key.path == nullptr) {
        throw DAXO::IOException(storeOrigin(originLine), "Path to configuration file is empty");
    }
}

std::string ConfigModule::configFileName(const ConfigKey& key) const {
    return chooseConfigFileName(
        sectionName(key.section), key.path,
        [this](const std::string& name) { return index_.count(name) != 0; });
}

std::string ConfigModule::pathInDirectory(const std::string& name) const {
    // A directory "/" gives "/a.xml", not "//a.xml".
    if (!directory_.empty() && directory_.back() == '/') {
        return directory_ + name;
    }
    return directory_ + "/" + name;
}

std::string ConfigModule::configFilePath(const ConfigKey& key) const {
    return pathInDirectory(configFileName(key));
}

ConfigModule::ConfigFile ConfigModule::configFileOf(const ConfigKey& key) {
    const std::string name = configFileName(key);
    auto entry = index_.find(name);
    if (entry != index_.end()) {
        // Points into the map's node, which later insertions do not move.
        return {entry->second.path(), &entry->second};
    }
    return {pathInDirectory(name), nullptr};
}
