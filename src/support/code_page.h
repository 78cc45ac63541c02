// Conversion between the host's code page and UTF-8, through ICU.
//
// The host's code page is the one of ICU's default converter. Each thread holds its own
// converters, opened on first use and kept until the thread ends; a change of ICU's default
// converter name between two conversions opens a converter for the new name.
#pragma once

#include <string>

struct UConverter;

namespace Pellux::Util {

// Converts `text` (every byte counted) from the default code page to UTF-8. Undecodable
// bytes become U+FFFD. Throws std::runtime_error with one of the texts "Create UTF-8
// Converter failed.", "Create CodePage Converter failed.", "Conversion to unicode failed.",
// "UnicodeToCP: Extract to codepage failed.".
std::string toUtf8(const std::string& text);

// Converts `text` (every byte counted) from UTF-8 to the default code page. A character that
// the code page lacks becomes its substitution character. Throws as toUtf8.
std::string fromUtf8(const std::string& text);

// The conversion core with an explicit converter for the code page side. `codePage` stays
// the caller's; it must not be used by another thread during the call.
std::string toUtf8(const std::string& text, UConverter* codePage);
std::string fromUtf8(const std::string& text, UConverter* codePage);

}  // namespace Pellux::Util
