#include "query_command.h"

#include <new>
#include <string>

#include "key_failure.h"
#include "tool_failure.h"

namespace vemra_tool {

int runQuery(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    // A key whose file does not exist is not found, whether it could be written or not.
    if (!keyFile(store, key)) {
        failNotFound(store, key);
    }
    const vemra::Result<bool> exists = store.exists(std::nothrow, key);
    if (!exists) {
        failKey(store, exists.error(), key);
    }
    const vemra::Result<bool> writable = store.writable(std::nothrow, key);
    if (!writable) {
        failKey(store, writable.error(), key);
    }
    if (!invocation.quiet) {
        if (exists.value()) {
            out << "exists\n";
        }
        if (writable.value()) {
            out << "writable\n";
        }
    }
    return exists.value() ? exitSuccess : exitNotFound;
}

}  // namespace vemra_tool
