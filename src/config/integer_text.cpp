/*
 * Reads decimal text into a 32-bit number with strtol, testing the text before and after the call
 * to reject what strtol alone lets through.
 */
#include "config/integer_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

bool parseIntegerText(const char* text, size_t length, int32_t& number) {
    if (length == 0) {
        return false;
    }
    // strtol skips leading white space, so " 12" would pass without this test.
    const char first = text[0];
    if (!(first >= '0' && first <= '9') && first != '-' && first != '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    // "12x", a lone "-" and text with a NUL inside stop strtol early; number then stays untouched.
    if (end != text + length) {
        return false;
    }
    // long is wider than 32 bits here: saturate as a 32-bit conversion does.
    if (parsed > INT32_MAX) {
        parsed = INT32_MAX;
    } else if (parsed < INT32_MIN) {
        parsed = INT32_MIN;
    }
    number = static_cast<int32_t>(parsed);
    return true;
}

bool parseInteger(const std::string& text, int32_t& number) {
    return parseIntegerText(text.c_str(), text.size(), number);
}
