/*
 * Adds the entries for sections, batches, watches, creation options, value readings and names,
 * with the same pattern of argument checks, one guarded call and translated exceptions. Handles
 * made here for modules and iterators are of the same kinds as those of the first table, so
 * destroy and closeChildren end them, while watches have closeWatch. Changes and readings filled
 * for the host are released by freeChange and freeReading. The two name lookups and the version
 * need no module and return text that the host must not free.
 */
#include <memory>
#include <string>

#include "config/file_name.h"
#include "interface/entry_points.h"
#include "interface/handles.h"
#include "interface/host_records.h"
#include "interface/translate_exception.h"

using Handles::handleOf;
using Handles::moduleOf;
using Handles::watchOf;

namespace EntryPoints {

// The section number is not checked here but passed to the module, whose exceptions become the
// status.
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
    // An empty batch may come with a null array: count 0 passes this check, and the loop below
    // then reads nothing.
    if (module == nullptr || (changes == nullptr && count != 0)) {
        return CFG_INVALID_ARGUMENT;
    }
    // setValue's own check, for every change that sets.
    for (size_t i = 0; i < count; ++i) {
        // The whole batch is checked before the module sees any of it. With two setting changes,
        // the second of type Any, the loop returns CFG_INVALID_VALUE at i = 1 and the first is not
        // applied either. For other operations the value's type is not looked at.
        if (changes[i].operation == CFG_CHANGE_SET && changes[i].value.type == Any) {
            return CFG_INVALID_VALUE;
        }
    }
    try {
        // The host's array is converted inside the try block, so a failing conversion also becomes
        // a status, and the module receives the batch in one call.
        moduleOf(module)->applyChanges(HostRecords::batchOf(changes, count));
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

// This entry has no try block, so it relies on descriptor() not throwing.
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
        // The callback fills the host's record while the watch is still inside nextChange, so an
        // exception from giveChange passes through the watch before it reaches the catch below.
        // Keep that in mind when changing either side.
        const bool changed = watchOf(watch)->nextChange(
            [change](const KeyChange& found) { HostRecords::giveChange(found, *change); });
        // Having no change to give shares its status with the end of a child iteration.
        return changed ? CFG_OK : CFG_NO_MORE_CHILDREN;
    } catch (...) {
        return translateException(watchOf(watch)->reportFunction());
    }
}

ConfigStatus freeChange(const void* handle, ConfigKeyChange* change) {
    if (handle == nullptr || change == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    HostRecords::releaseChange(*change);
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
    // Built ahead of the try block because the catch needs it, and no module exists yet to supply
    // one.
    const ErrorReport errorReport(report, context);
    try {
        *module = handleOf(std::make_unique<ConfigModule>(directory, errorReport));
        return CFG_OK;
    } catch (...) {
        return translateException(errorReport);
    }
}

ConfigStatus createWithOptions(const char* directory, ContextReportFunction report, void* context,
                               uint32_t options, ConfigModuleHandle* module) {
    // Bits outside this mask are refused, not ignored: CFG_OPTION_WRITE_AS_READ alone passes, but
    // together with an unknown bit the call fails before a module is made. A new option must be
    // added here as well as below.
    constexpr uint32_t knownOptions = CFG_OPTION_WRITE_AS_READ | CFG_OPTION_TRUSTED_WRITERS;
    if (directory == nullptr || module == nullptr || (options & ~knownOptions) != 0) {
        return CFG_INVALID_ARGUMENT;
    }
    const ErrorReport errorReport(report, context);
    try {
        // Held by the unique_ptr until the options are set, so that an exception on the way
        // destroys the module and the host never receives a half-configured one.
        auto created = std::make_unique<ConfigModule>(directory, errorReport);
        if ((options & CFG_OPTION_WRITE_AS_READ) != 0) {
            created->setWriteMode(WriteMode::asRead);
        }
        if ((options & CFG_OPTION_TRUSTED_WRITERS) != 0) {
            created->trustWriters();
        }
        *module = handleOf(std::move(created));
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
        *path = HostRecords::givePath(moduleOf(module)->keyFile(*key));
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

// Takes any number, including one that is no status code, and returns a string literal, never
// null.
const char* statusName(ConfigStatus status) {
    switch (status) {
#define STATUS_NAME(code) \
    case code:            \
        return #code;
        // Expands to one case per listed code, each returning its own spelling: a listed CFG_OK
        // becomes a case that returns "CFG_OK". A code added to the list needs no change here, but
        // two codes with equal numbers would not compile.
        VEMRA_CONFIG_STATUS_CODES(STATUS_NAME)
#undef STATUS_NAME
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
        // The record is filled only after the module's read has returned, so a read that throws
        // leaves it untouched.
        HostRecords::giveReading(moduleOf(module)->readStoredValue(*key), *reading);
        return CFG_OK;
    } catch (...) {
        return translateException(moduleOf(module)->reportFunction());
    }
}

ConfigStatus freeReading(const void* handle, ConfigValueReading* reading) {
    if (handle == nullptr || reading == nullptr) {
        return CFG_INVALID_ARGUMENT;
    }
    HostRecords::releaseReading(*reading);
    return CFG_OK;
}

const char* version() {
    // Set by the build from the project's version.
    return VEMRA_CONFIG_VERSION;
}

const char* sectionFileName(uint32_t section) {
    // Valid numbers run from 0 to sectionCount - 1. The initialiser below names sections 0 and 1,
    // so a larger sectionCount needs more entries there, or the added sections get empty names.
    if (section >= sectionCount) {
        return nullptr;
    }
    // Making the strings can throw. The static then counts as not initialised, this call returns
    // null, and the next one tries again.
    try {
        // Made once from the library's own rule; the texts live as long as the library.
        static const std::string names[sectionCount] = {::sectionFileName(0), ::sectionFileName(1)};
        return names[section].c_str();
    } catch (...) {
        return nullptr;
    }
}

// As in openSection, judging the section number is left to the module.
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
