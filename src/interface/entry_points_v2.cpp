#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "config/file_name.h"
#include "interface/entry_points.h"
#include "interface/handles.h"
#include "interface/translate_exception.h"

using Handles::handleOf;
using Handles::moduleOf;
using Handles::watchOf;

namespace EntryPoints {

ConfigStatus openSection(ConfigModuleHandle module, uint32_t section,
                         ConfigIteratorHandle* iterator) {
    if (module == nullptr || iterator == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *iterator = handleOf(moduleOf(module)->openSection(section));
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus applyChanges(ConfigModuleHandle module, const ConfigChange* changes, size_t count) {
    if (module == nullptr || (changes == nullptr && count != 0)) {
        return CFG_INVALID_ARGUMENT;
    }
    // setValue's own check, for every change that sets.
    for (size_t i = 0; i < count; ++i) {
        if (changes[i].operation == CFG_CHANGE_SET && changes[i].value.type == Any) {
            return CFG_INVALID_VALUE;
        }
    }
    try {
        moduleOf(module)->applyChanges(changes, count);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus openWatch(ConfigModuleHandle module, const ConfigKey* key, ConfigWatchHandle* watch) {
    if (module == nullptr || key == nullptr || watch == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *watch = handleOf(moduleOf(module)->openWatch(*key));
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus watchDescriptor(ConfigWatchHandle watch, int* descriptor) {
    if (watch == nullptr || descriptor == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    *descriptor = watchOf(watch)->descriptor();
    return CFG_OK;
}

ConfigStatus nextChange(ConfigWatchHandle watch, ConfigKeyChange* change) {
    if (change == nullptr || watch == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        return watchOf(watch)->nextChange(*change) ? CFG_OK : CFG_NO_MORE_CHILDREN;
    } catch (...) {
        return translateException(watchOf(watch)->reportFunction());
    }
}

ConfigStatus freeChange(const void* handle, ConfigKeyChange* change) {
    if (handle == nullptr || change == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    std::free(const_cast<char*>(change->path));
    std::free(const_cast<char*>(change->text));
    return CFG_OK;
}

ConfigStatus closeWatch(ConfigWatchHandle watch) {
    if (watch == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    // Touches the watch alone, so it is allowed after its module was destroyed.
    delete watchOf(watch);
    return CFG_OK;
}

ConfigStatus createWithContext(const char* directory, ContextReportFunction report, void* context,
                               ConfigModuleHandle* module) {
    if (directory == nullptr || module == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    const ErrorReport errorReport(report, context);
    try {
        auto created = std::make_unique<ConfigModule>(directory, errorReport);
        *module = reinterpret_cast<ConfigModuleHandle>(created.release());
        return CFG_OK;
    } catch (...) {
        return translateException(errorReport);
    }
}

ConfigStatus createWithOptions(const char* directory, ContextReportFunction report, void* context,
                               uint32_t options, ConfigModuleHandle* module) {
    if (directory == nullptr || module == nullptr || (options & ~CFG_OPTION_WRITE_AS_READ) != 0) {
        return CFG_INVALID_ARGUMENT;
    }
    const ErrorReport errorReport(report, context);
    try {
        auto created = std::make_unique<ConfigModule>(directory, errorReport);
        if ((options & CFG_OPTION_WRITE_AS_READ) != 0) {
            created->setWriteMode(WriteMode::asRead);
        }
        *module = reinterpret_cast<ConfigModuleHandle>(created.release());
        return CFG_OK;
    } catch (...) {
        return translateException(errorReport);
    }
}

ConfigStatus keyFile(ConfigModuleHandle module, const ConfigKey* key, char** path) {
    if (module == nullptr || key == nullptr || path == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        const std::string file = moduleOf(module)->keyFile(*key);
        char* copy = strdup(file.c_str());
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        *path = copy;
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

const char* statusName(ConfigStatus status) {
    switch (status) {
        case CFG_OK:
            return "CFG_OK";
        case CFG_NO_MORE_CHILDREN:
            return "CFG_NO_MORE_CHILDREN";
        case CFG_FAILED:
            return "CFG_FAILED";
        case CFG_NOT_FOUND:
            return "CFG_NOT_FOUND";
        case CFG_ACCESS_DENIED:
            return "CFG_ACCESS_DENIED";
        case CFG_INVALID_ARGUMENT:
            return "CFG_INVALID_ARGUMENT";
        case CFG_INVALID_VALUE:
            return "CFG_INVALID_VALUE";
        default:
            return "unknown status";
    }
}

ConfigStatus readValue(ConfigModuleHandle module, const ConfigKey* key,
                       ConfigValueReading* reading) {
    if (module == nullptr || key == nullptr || reading == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        const StoredValue stored = moduleOf(module)->readStoredValue(*key);
        ConfigValueReading result{};
        result.valueType = stored.hasValue ? CFG_TEXT : CFG_NO_VALUE;
        if (stored.reading.isInteger) {
            result.reading = CFG_READING_INTEGER;
            result.integer = stored.reading.number;
            if (stored.reading.isCanonical) {
                result.reading |= CFG_READING_CANONICAL;
            }
        }
        if (stored.hasValue) {
            // Released by freeReading with free().
            char* text = static_cast<char*>(std::malloc(stored.text.size() + 1));
            if (text == nullptr) {
                throw std::bad_alloc();
            }
            std::memcpy(text, stored.text.c_str(), stored.text.size() + 1);
            result.text = text;
        }
        *reading = result;
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus freeReading(const void* handle, ConfigValueReading* reading) {
    if (handle == nullptr || reading == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    std::free(const_cast<char*>(reading->text));
    return CFG_OK;
}

const char* version() {
    // Set by the build from the project's version.
    return VEMRA_CONFIG_VERSION;
}

const char* sectionFileName(uint32_t section) {
    if (section >= sectionCount) {
        return nullptr;
    }
    try {
        // Made once from the library's own rule; the texts live as long as the library.
        static const std::string names[sectionCount] = {::sectionFileName(0), ::sectionFileName(1)};
        return names[section].c_str();
    } catch (...) {
        return nullptr;
    }
}

ConfigStatus createSectionFile(ConfigModuleHandle module, uint32_t section) {
    if (module == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        moduleOf(module)->createSectionFile(section);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

}  // namespace EntryPoints
