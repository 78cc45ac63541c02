/*
 * Erases one key through the settings library and hands an error result to failKey for reporting.
 */
#include "delete_command.h"

#include <new>

#include "key_failure.h"

namespace vemra_tool {

void runDelete(const vemra::Settings& store, const std::string& key) {
    if (const vemra::Result<void> erased = store.erase(std::nothrow, key); !erased) {
        failKey(store, erased.error(), key);
    }
}

}  // namespace vemra_tool
