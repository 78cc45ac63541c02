/*
 * Turns the host's calls into calls on the ConfigModule and ChildIterator objects behind its
 * handles. Ownership crosses over here: create, openChildren and openCurrentChildren pass a new
 * object to the host through handleOf, and destroy or closeChildren deletes it. Records filled by
 * getValue and nextChild go back through freeValue and freeEntry. Null arguments are refused
 * before the try block, so a failure inside it can rely on a usable module or iterator to find the
 * error report.
 */
#include "interface/entry_points.h"

#include <memory>
#include <optional>

#include "interface/handles.h"
#include "interface/host_records.h"
#include "interface/translate_exception.h"

using Handles::handleOf;
using Handles::iteratorOf;
using Handles::moduleOf;

namespace {

// An iterator supplies its own report, so the iterator entries need no module handle to translate
// a failure.
const ErrorReport& reportOf(const ChildIterator* iterator) {
    return iterator->reportFunction();
}

}  // namespace

namespace EntryPoints {

// The report function is not checked for null here; it goes to the constructor as given. When
// construction throws, no module exists to ask for a report, so the argument itself is used and
// the host's handle stays unwritten.
ConfigStatus create(const char* directory, ErrorReportFunction report, ConfigModuleHandle* module) {
    if (directory == nullptr || module == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    try {
        *module = handleOf(std::make_unique<ConfigModule>(directory, report));
        return CFG_OK;
    } catch (...) {
        return translateException(report);
    }
}

ConfigStatus destroy(ConfigModuleHandle module) {
    // A null handle is refused with a status instead of being ignored as delete would do.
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
    // Unlike the other entries, this one answers a null argument with CFG_INVALID_VALUE, the same
    // status as for a value of type Any. Any is refused here, before the module is called; other
    // unsupported types are left to the module.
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
        const std::optional<KeyValue> read = moduleOf(module)->getValue(*key);
        // A read that gives no value still returns CFG_OK and leaves the host's record as it was.
        // A host that must tell the two apart has to prepare the record before the call.
        if (read) {
            HostRecords::giveValue(*read, *value);
        }
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

// The handle is only tested for null and never dereferenced. The release needs nothing but the
// record, which is why no try block or error report appears.
ConfigStatus freeValue(const void* handle, ConfigValue* value) {
    if (handle == nullptr || value == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    HostRecords::releaseValue(*value);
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
    // The iterator is made before the out argument is assigned, so an exception leaves the host's
    // handle unchanged.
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
        const std::optional<ChildEntry> child = iteratorOf(iterator)->nextChild();
        // The end of the children is a status of its own, not an error: nothing is reported and
        // the entry is not written.
        if (!child) {
            return CFG_NO_MORE_CHILDREN;
        }
        HostRecords::giveEntry(*child, *entry);
        return CFG_OK;
    } catch (...) {
        // The iterator is still owned by the host after a failure, so its report can be read here
        // and it must still be closed.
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
    // The result is a separate iterator with its own handle; closing one does not close the other.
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
    HostRecords::releaseEntry(*entry);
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
