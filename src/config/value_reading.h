// Reading stored value texts.
#pragma once

#include <cstdint>
#include <string>

// True, with the number, when `text` is integer text: an optional sign and decimal digits,
// nothing before or after. Numbers beyond the 32-bit range saturate at its limits.
bool parseInteger(const std::string& text, int32_t& number);
