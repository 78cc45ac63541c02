// ConfigModule: which configuration file, of the directory it indexes, holds a key.
#include <string>

#include "config/config_module.h"
#include "config/file_name.h"

std::string ConfigModule::configFileName(const ConfigKey& key) const {
    return chooseConfigFileName(
        sectionName(key.section), key.path,
        [this](const std::string& name) { return index_.count(name) != 0; });
}

std::string ConfigModule::pathInDirectory(const std::string& name) const {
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
        return {entry->second.path(), &entry->second};
    }
    return {pathInDirectory(name), nullptr};
}
