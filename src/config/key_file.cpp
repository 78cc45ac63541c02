// Which configuration file a key lives in, and why that file cannot be read when it cannot.
#include <sys/stat.h>

#include <cerrno>

#include "config/config_module.h"
#include "config/config_names.h"
#include "config/store_origin.h"

std::string ConfigModule::keyFile(const ConfigKey& key) {
    ConfigKey chosen = key;
    if (chosen.path == nullptr) {
        chosen.path = "";
    }
    const ConfigFile file = configFileOf(chosen);
    struct stat status;
    if (lstat(file.path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        throw DAXO::NotFoundException(storeOrigin(418),
                                      "Configuration file '" + file.path + "' not found!");
    }
    try {
        const CachedDocument& cached = documentToRead(chosen, file, ReadLocking::whenParsing, 421);
        const xmlNode* root = xmlDocGetRootElement(cached.document().get());
        if (root != nullptr &&
            xmlStrEqual(root->name, reinterpret_cast<const xmlChar*>(ConfigNames::rootElement))) {
            return file.path;
        }
    } catch (const DAXO::NotFoundException&) {
        // Every other entry stops here, silent as the not-found kind is; this one tells why.
    }
    std::string problem;
    try {
        problem = configFileProblem(file.path);
    } catch (const ConfigFileReadError& failure) {
        if (failure.error() == ENOENT || failure.error() == ENOTDIR) {
            throw DAXO::NotFoundException(storeOrigin(428),
                                          "Configuration file '" + file.path + "' not found!");
        }
        throw DAXO::IOException(storeOrigin(431), "Configuration file '" + file.path +
                                                      "' could not be read: " + failure.what());
    }
    if (problem.empty()) {
        // Replaced by a sound file since the read above, or a file the module's index does
        // not hold (created after the module): the key's reads decide which.
        return file.path;
    }
    throw DAXO::IOException(storeOrigin(437),
                            file.path + " is not a configuration file: " + problem);
}
