// What a stored value is: its text, and what that text reads as when it is taken for an
// integer. Every reader of a value (the table's readValue, and through it the bindings and the
// tool) follows this one rule.
#pragma once

#include <cstdint>
#include <string>

// The integer reading of a stored text.
struct IntegerReading {
    // The text is integer text as getValue reads it (parseInteger): `number` holds the number.
    bool isInteger = false;
    // Moreover the text is the canonical form of `number`: what std::to_string gives for it,
    // so no sign "+", no leading zero, no "-0" and no number beyond the 32-bit range.
    bool isCanonical = false;
    int32_t number = 0;
};

// The integer reading of `text` (UTF-8).
IntegerReading integerReadingOf(const std::string& text);

// A key's value as it is stored: whether the key holds a value, and if so its text in the
// host's code page with the text's integer reading.
struct StoredValue {
    bool hasValue = false;
    std::string text;
    IntegerReading reading;
};
