#include "config/stored_value.h"

#include "config/integer_text.h"

IntegerReading integerReadingOf(const std::string& text) {
    IntegerReading reading;
    reading.isInteger = parseInteger(text, reading.number);
    // A saturated number prints as its limit, which is not the text: no canonical form.
    reading.isCanonical = reading.isInteger && std::to_string(reading.number) == text;
    return reading;
}
