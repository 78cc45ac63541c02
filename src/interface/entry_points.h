// The entries of the tables. Each checks its arguments, makes one call into the
// module, an iterator or a watch, writes its out argument on success (the records handed to
// the host are made and released by host_records.h), and turns any exception into a status
// code (translateException): no exception leaves an entry.
#pragma once

#include "vemra_config.h"

namespace EntryPoints {

ConfigStatus create(const char* directory, ErrorReportFunction report, ConfigModuleHandle* module);
ConfigStatus destroy(ConfigModuleHandle module);
ConfigStatus setValue(ConfigModuleHandle module, const ConfigKey* key, const ConfigValue* value);
ConfigStatus deleteKey(ConfigModuleHandle module, const ConfigKey* key);
ConfigStatus getValue(ConfigModuleHandle module, const ConfigKey* key, ConfigValue* value);
ConfigStatus freeValue(const void* handle, ConfigValue* value);
ConfigStatus queryKey(ConfigModuleHandle module, const ConfigKey* key, int32_t* flags);
ConfigStatus openChildren(ConfigModuleHandle module, const ConfigKey* key,
                          ConfigIteratorHandle* iterator);
ConfigStatus nextChild(ConfigIteratorHandle iterator, ConfigKey* entry);
ConfigStatus currentHasChildren(ConfigIteratorHandle iterator, uint8_t* hasChildren);
ConfigStatus openCurrentChildren(ConfigIteratorHandle iterator, ConfigIteratorHandle* children);
ConfigStatus freeEntry(const void* handle, ConfigKey* entry);
ConfigStatus closeChildren(ConfigIteratorHandle iterator);

}  // namespace EntryPoints

// The entries that the second table appends to the thirteen (entry_points_v2.cpp).
namespace EntryPoints {

ConfigStatus openSection(ConfigModuleHandle module, uint32_t section,
                         ConfigIteratorHandle* iterator);
ConfigStatus applyChanges(ConfigModuleHandle module, const ConfigChange* changes, size_t count);
ConfigStatus openWatch(ConfigModuleHandle module, const ConfigKey* key, ConfigWatchHandle* watch);
ConfigStatus watchDescriptor(ConfigWatchHandle watch, int* descriptor);
ConfigStatus nextChange(ConfigWatchHandle watch, ConfigKeyChange* change);
ConfigStatus freeChange(const void* handle, ConfigKeyChange* change);
ConfigStatus closeWatch(ConfigWatchHandle watch);
ConfigStatus createWithContext(const char* directory, ContextReportFunction report, void* context,
                               ConfigModuleHandle* module);
ConfigStatus createWithOptions(const char* directory, ContextReportFunction report, void* context,
                               uint32_t options, ConfigModuleHandle* module);
ConfigStatus keyFile(ConfigModuleHandle module, const ConfigKey* key, char** path);
const char* statusName(ConfigStatus status);
const char* version();
ConfigStatus readValue(ConfigModuleHandle module, const ConfigKey* key,
                       ConfigValueReading* reading);
ConfigStatus freeReading(const void* handle, ConfigValueReading* reading);
const char* sectionFileName(uint32_t section);
ConfigStatus createSectionFile(ConfigModuleHandle module, uint32_t section);

}  // namespace EntryPoints
