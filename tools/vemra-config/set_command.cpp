/*
 * Stores one value through the call to store.set that fits its kind, and hands a failed result to
 * failKey with the key.
 */
#include "set_command.h"

#include <new>
#include <optional>

#include "key_failure.h"

namespace vemra_tool {

void setValue(const vemra::Settings& store, const std::string& key, const SettingValue& value) {
    vemra::Result<void> stored;
    switch (value.kind) {
        case ValueKind::Integer:
            stored = store.set(std::nothrow, key, value.integer);
            break;
        case ValueKind::Text:
            // `canonical` plays no part here: the text is passed on unchanged.
            stored = store.set(std::nothrow, key, value.text);
            break;
        case ValueKind::None:
            // No value at all, as distinct from an empty text.
            stored = store.set(std::nothrow, key, std::nullopt);
            break;
    }
    if (!stored) {
        failKey(store, stored.error(), key);
    }
}

}  // namespace vemra_tool
