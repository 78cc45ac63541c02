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
    // The stamp was read before the parse: a change that lands during the parse leaves the
    // stamp behind the content, so the next operation parses again rather than missing it.
    cached.document.reset();
    cached.document = parseConfigFile(path);
    if (cached.document == nullptr) {
        throw DAXO::NotFoundException(storeOrigin(307),
                                      "Configuration file '" + path + "' could not be opened!");
    }
    cached.stamp = stamp;
    return cached;
}
