#include "interface/entry_points.h"

#include <cstdlib>
#include <memory>

#include "config/child_iterator.h"
#include "config/config_module.h"
#include "interface/translate_exception.h"

namespace {

ConfigModule* moduleOf(ConfigModuleHandle handle) {
    return reinterpret_cast<ConfigModule*>(handle);
}

ChildIterator* iteratorOf(ConfigIteratorHandle handle) {
    return reinterpret_cast<ChildIterator*>(handle);
}

ConfigIteratorHandle handleOf(std::unique_ptr<ChildIterator> iterator) {
    return reinterpret_cast<ConfigIteratorHandle>(iterator.release());
}

const ErrorReport& reportOf(const ChildIterator* iterator) {
    return iterator->reportFunction();
}

}  // namespace

namespace EntryPoints {

ConfigStatus create(const char* directory, ErrorReportFunction report, ConfigModuleHandle* module) {
    if (directory == nullptr || module == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        auto created = std::make_unique<ConfigModule>(directory, report);
        *module = reinterpret_cast<ConfigModuleHandle>(created.release());
        return CFG_OK;
    } catch (...) {
        return translateException(report);
    }
}

ConfigStatus destroy(ConfigModuleHandle module) {
    if (module == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    // Read before the module is taken apart, so that a failure on the way can be reported.
    const ErrorReport report = moduleOf(module)->reportFunction();
    try {
        delete moduleOf(module);
        return CFG_OK;
    } catch (...) {
        return translateException(report);
    }
}

ConfigStatus setValue(ConfigModuleHandle module, const ConfigKey* key, const ConfigValue* value) {
    if (module == nullptr || key == nullptr || value == nullptr || value->type == Any) {
        return CFG_INVALID_VALUE;
    }
    try {
        moduleOf(module)->setValue(*key, *value);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus deleteKey(ConfigModuleHandle module, const ConfigKey* key) {
    if (module == nullptr || key == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        moduleOf(module)->deleteKey(*key);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus getValue(ConfigModuleHandle module, const ConfigKey* key, ConfigValue* value) {
    if (module == nullptr || key == nullptr || value == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        moduleOf(module)->getValue(*key, *value);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus freeValue(const void* handle, ConfigValue* value) {
    if (handle == nullptr || value == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    if (value->type == Text) {
        delete[] value->text;
    }
    return CFG_OK;
}

ConfigStatus queryKey(ConfigModuleHandle module, const ConfigKey* key, int32_t* flags) {
    if (module == nullptr || key == nullptr || flags == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *flags = moduleOf(module)->queryKey(*key);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus openChildren(ConfigModuleHandle module, const ConfigKey* key,
                          ConfigIteratorHandle* iterator) {
    if (module == nullptr || key == nullptr || iterator == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *iterator = handleOf(moduleOf(module)->openChildren(*key));
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus nextChild(ConfigIteratorHandle iterator, ConfigKey* entry) {
    if (entry == nullptr || iterator == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        return iteratorOf(iterator)->nextChild(*entry) ? CFG_OK : CFG_NO_MORE_CHILDREN;
    } catch (...) {
        return translateException(reportOf(iteratorOf(iterator)));
    }
}

ConfigStatus currentHasChildren(ConfigIteratorHandle iterator, uint8_t* hasChildren) {
    if (iterator == nullptr || hasChildren == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *hasChildren = iteratorOf(iterator)->currentHasChildren() ? 1 : 0;
        return CFG_OK;
    } catch (...) {
        return translateException(reportOf(iteratorOf(iterator)));
    }
}

ConfigStatus openCurrentChildren(ConfigIteratorHandle iterator, ConfigIteratorHandle* children) {
    if (iterator == nullptr || children == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *children = handleOf(iteratorOf(iterator)->openCurrentChildren());
        return CFG_OK;
    } catch (...) {
        return translateException(reportOf(iteratorOf(iterator)));
    }
}

ConfigStatus freeEntry(const void* handle, ConfigKey* entry) {
    if (handle == nullptr || entry == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    std::free(const_cast<char*>(entry->path));
    return CFG_OK;
}

ConfigStatus closeChildren(ConfigIteratorHandle iterator) {
    if (iterator == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    // Touches the iterator alone, so it is allowed after its module was destroyed.
    delete iteratorOf(iterator);
    return CFG_OK;
}

}  // namespace EntryPoints
