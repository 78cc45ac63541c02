// What the module's getValue gives for a key, before it is handed to the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// None (std::monostate: the key exists without a value), an integer, or a text in the host's
// code page. A text is a std::string_view where the module keeps it as the host takes it (the
// cached document's text, the key's default text): valid until the module is next called or
// the key record changes. It is a std::string where it had to be converted.
using KeyValue = std::variant<std::monostate, int32_t, std::string_view, std::string>;
