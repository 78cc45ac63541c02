// Conversion between the host's code page and UTF-8, through ICU.
//
// The host's code page is the one of ICU's default converter. Each thread holds its own
// converters, opened on first use and kept until the thread ends; a change of ICU's default
// converter name between two conversions opens a converter for the new name.
#pragma once

#include <cstddef>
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

// The name of the host's code page as ICU's default converter names it now.
const char* codePageName();

// True when fromUtf8 gives `length` bytes at `text` back unchanged: the code page is UTF-8
// and the text well-formed, or the code page is US-ASCII or ISO-8859-1 and the text ASCII.
// A caller may then use the bytes as they are. Throws as fromUtf8 when the converter
// cannot be opened.
bool fromUtf8LeavesUnchanged(const char* text, size_t length);

// The conversion core with an explicit converter for the code page side. `codePage` stays
// the caller's; it must not be used by another thread during the call.
std::string toUtf8(const std::string& text, UConverter* codePage);
std::string fromUtf8(const std::string& text, UConverter* codePage);

}  // namespace Pellux::Util
