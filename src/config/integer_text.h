// What text reads as an integer: the one rule of every reader of a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True, with the number, when `text` is integer text: an optional sign and decimal digits,
// nothing before or after. Numbers beyond the 32-bit range saturate at its limits.
bool parseInteger(const std::string& text, int32_t& number);
// The same for the `length` characters at `text`, which a NUL follows.
bool parseIntegerText(const char* text, size_t length, int32_t& number);
