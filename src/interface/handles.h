// The objects behind the host's opaque handles.
#pragma once

#include <memory>

#include "config/child_iterator.h"
#include "config/config_module.h"
#include "vemra_config.h"

namespace Handles {

inline ConfigModule* moduleOf(ConfigModuleHandle handle) {
    return reinterpret_cast<ConfigModule*>(handle);
}

inline ChildIterator* iteratorOf(ConfigIteratorHandle handle) {
    return reinterpret_cast<ChildIterator*>(handle);
}

// Hands the iterator over to the host.
inline ConfigIteratorHandle handleOf(std::unique_ptr<ChildIterator> iterator) {
    return reinterpret_cast<ConfigIteratorHandle>(iterator.release());
}

}  // namespace Handles
