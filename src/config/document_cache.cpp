#include <utility>

#include "config/config_module.h"
#include "config/store_origin.h"

CachedDocument& ConfigModule::documentFor(const ConfigKey& key, const ConfigFile& file) {
    return documentFor(key, file, currentFileStamp(file.path));
}

CachedDocument& ConfigModule::documentFor(const ConfigKey& key, const ConfigFile& file,
                                          const FileStamp& current) {
    FileStamp stamp = current;
    if (file.cached == nullptr) {
        throw DAXO::NotFoundException(
            storeOrigin(284),
            std::string("Configuration file for configuration key '") + key.path + "' not found!");
    }
    CachedDocument& cached = *file.cached;
    if (cached.isCurrentFor(stamp)) {
        return cached;
    }
    // The stamp kept is the one of the very file parsed, so a replacement that lands between
    // the check above and the parse is noticed by the next operation.
    cached.drop();
    XmlDocument document = parseConfigFile(file.path, stamp);
    if (document == nullptr) {
        throw DAXO::NotFoundException(
            storeOrigin(307), "Configuration file '" + file.path + "' could not be opened!");
    }
    cached.replace(std::move(document), stamp);
    return cached;
}
