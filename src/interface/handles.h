// The objects behind the host's opaque handles.
#pragma once

#include <memory>

#include "config/change_watch.h"
#include "config/child_iterator.h"
#include "config/config_module.h"
#include "vemra_config.h"

namespace Handles {

inline ConfigModule* moduleOf(ConfigModuleHandle handle) {
    return reinterpret_cast<ConfigModule*>(handle);
}

// Hands the module over to the host.
inline ConfigModuleHandle handleOf(std::unique_ptr<ConfigModule> module) {
    return reinterpret_cast<ConfigModuleHandle>(module.release());
}

inline ChildIterator* iteratorOf(ConfigIteratorHandle handle) {
    return reinterpret_cast<ChildIterator*>(handle);
}

// Hands the iterator over to the host.
inline ConfigIteratorHandle handleOf(std::unique_ptr<ChildIterator> iterator) {
    return reinterpret_cast<ConfigIteratorHandle>(iterator.release());
}

inline ChangeWatch* watchOf(ConfigWatchHandle handle) {
    return reinterpret_cast<ChangeWatch*>(handle);
}

// Hands the watch over to the host.
inline ConfigWatchHandle handleOf(std::unique_ptr<ChangeWatch> watch) {
    return reinterpret_cast<ConfigWatchHandle>(watch.release());
}

}  // namespace Handles
