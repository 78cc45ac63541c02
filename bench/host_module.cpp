/*
 * Loads the configuration library with dlopen and wraps its two C entry tables in small helpers
 * for the benchmark cases. Each table is looked up on first use and then kept in a function
 * static, so later calls go straight through it. A HostModule supplies the module handle,
 * keyRecord the key, and the read and write helpers pass both to the first table. Read helpers
 * fold failure into a marker value, whereas a failed load ends the process.
 */
#include "host_module.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vemra_bench {

// The lambda runs once, at the first call, even with several threads calling. The library is not
// closed here, so the returned reference stays usable.
const VemraConfigModuleV1& configTable() {
    static const VemraConfigModuleV1* loaded = [] {
        void* library = dlopen(VEMRA_CONFIG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            std::exit(2);
        }
        void* symbol = dlsym(library, VEMRA_CONFIG_TABLE_SYMBOL);
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym: %s\n", dlerror());
            std::exit(2);
        }
        return static_cast<const VemraConfigModuleV1*>(symbol);
    }();
    return *loaded;
}

const VemraConfigModuleV2& configTableV2() {
    static const VemraConfigModuleV2* loaded = [] {
        configTable();  // loads the library, or ends the process
        // RTLD_NOLOAD only gives a handle to a library already in the process, which is why
        // configTable() has to run first.
        void* library = dlopen(VEMRA_CONFIG_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        void* symbol = library != nullptr ? dlsym(library, VEMRA_CONFIG_TABLE_V2_SYMBOL) : nullptr;
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym: %s\n", dlerror());
            std::exit(2);
        }
        return static_cast<const VemraConfigModuleV2*>(symbol);
    }();
    return *loaded;
}

HostModule::HostModule(const std::string& directory, uint32_t options) {
    // With options 0 the second table is not looked up, so such a module needs only the first.
    const ConfigStatus created = options == 0
                                     ? configTable().create(directory.c_str(), nullptr, &handle_)
                                     : configTableV2().createWithOptions(
                                           directory.c_str(), nullptr, nullptr, options, &handle_);
    if (created != CFG_OK) {
        throw std::runtime_error("create failed for " + directory);
    }
}

HostModule::~HostModule() {
    configTable().destroy(handle_);
}

ConfigKey keyRecord(const std::string& path, ValueType valueType) {
    ConfigKey key{};
    key.section = 0;
    // Only the pointer is stored, so a temporary string passed as path would leave it dangling.
    key.path = path.c_str();
    key.defaultText = "";
    key.valueType = valueType;
    return key;
}

int32_t readInteger(ConfigModuleHandle module, const ConfigKey& key) {
    ConfigValue value{};
    if (configTable().getValue(module, &key, &value) != CFG_OK || value.type != Integer) {
        return INT32_MIN;
    }
    return value.integer;
}

long readTextLength(ConfigModuleHandle module, const ConfigKey& key) {
    ConfigValue value{};
    if (configTable().getValue(module, &key, &value) != CFG_OK || value.type != Text) {
        return -1;
    }
    const long length = static_cast<long>(std::strlen(value.text));
    configTable().freeValue(module, &value);
    return length;
}

std::string readText(ConfigModuleHandle module, const ConfigKey& key) {
    ConfigValue value{};
    if (configTable().getValue(module, &key, &value) != CFG_OK || value.type != Text) {
        return "<no text>";
    }
    // The copy has to be made before freeValue, which releases the text.
    std::string text = value.text;
    configTable().freeValue(module, &value);
    return text;
}

int32_t settledInteger(ConfigModuleHandle module, const ConfigKey& key) {
    readInteger(module, key);
    return readInteger(module, key);
}

std::string settledText(ConfigModuleHandle module, const ConfigKey& key) {
    readText(module, key);
    return readText(module, key);
}

ConfigStatus writeInteger(ConfigModuleHandle module, const ConfigKey& key, int32_t number) {
    ConfigValue value{};
    value.type = Integer;
    value.integer = number;
    return configTable().setValue(module, &key, &value);
}

}  // namespace vemra_bench
