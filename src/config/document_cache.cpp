#include <utility>

#include "config/config_module.h"
#include "config/store_origin.h"

CachedDocument& ConfigModule::cacheEntry(const ConfigKey& key) {
    auto entry = index_.find(configFileName(key));
    if (entry == index_.end()) {
        throw DAXO::NotFoundException(storeOrigin(284),
                                      std::string("Configuration file for configuration key '") +
                                          key.path + "' not found!");
    }
    return entry->second;
}

CachedDocument& ConfigModule::documentFor(const ConfigKey& key) {
    const std::string path = configFilePath(key);
    FileStamp stamp = readFileStamp(path);
    CachedDocument& cached = cacheEntry(key);
    if (cached.document != nullptr && cached.stamp == stamp) {
        return cached;
    }
    // The stamp kept is the one of the very file parsed, so a replacement that lands between
    // the check above and the parse is noticed by the next operation.
    cached.document.reset();
    cached.document = parseConfigFile(path, stamp);
    if (cached.document == nullptr) {
        throw DAXO::NotFoundException(storeOrigin(307),
                                      "Configuration file '" + path + "' could not be opened!");
    }
    cached.stamp = stamp;
    return cached;
}
