#include "support/code_page.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Pellux::Util {

namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};
using ConverterHandle = std::unique_ptr<UConverter, ConverterCloser>;

constexpr const char* utf8ConverterName = "utf-8";

constexpr const char* createUtf8Failed = "Create UTF-8 Converter failed.";
constexpr const char* createCodePageFailed = "Create CodePage Converter failed.";
constexpr const char* decodeFailed = "Conversion to unicode failed.";
constexpr const char* encodeFailed = "UnicodeToCP: Extract to codepage failed.";

// A converter is stateful and must not be shared between threads that convert at the same
// time, so every thread keeps its own pair. They live until the thread ends.
struct ThreadConverters {
    ConverterHandle utf8;
    ConverterHandle codePage;
    // The ICU default name that `codePage` was opened for.
    std::string codePageName;
};

thread_local ThreadConverters threadConverters;

// `name` nullptr opens ICU's default converter. A warning counts as a failure, an ambiguous
// alias among them: ICU would pick one of several tables for the name, and the text would go
// through a table that the name does not fix.
ConverterHandle openConverter(const char* name, const char* failureMessage) {
    UErrorCode status = U_ZERO_ERROR;
    ConverterHandle converter(ucnv_open(name, &status));
    if (status != U_ZERO_ERROR || converter == nullptr) {
        throw std::runtime_error(failureMessage);
    }
    return converter;
}

UConverter* utf8Converter() {
    ThreadConverters& converters = threadConverters;
    if (converters.utf8 == nullptr) {
        converters.utf8 = openConverter(utf8ConverterName, createUtf8Failed);
    }
    return converters.utf8.get();
}

// ICU's default name is asked on every call, so that a host changing it between two
// conversions gets a converter for the new name.
UConverter* codePageConverter() {
    ThreadConverters& converters = threadConverters;
    const char* defaultName = ucnv_getDefaultName();
    if (converters.codePageName != defaultName) {
        converters.codePage.reset();
        converters.codePageName = defaultName;
    }
    if (converters.codePage == nullptr) {
        converters.codePage = openConverter(nullptr, createCodePageFailed);
    }
    return converters.codePage.get();
}

icu::UnicodeString decode(const std::string& text, UConverter* converter) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error(decodeFailed);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()), converter, status);
    if (status != U_ZERO_ERROR) {
        throw std::runtime_error(decodeFailed);
    }
    return unicode;
}

std::string encode(const icu::UnicodeString& unicode, UConverter* converter) {
    // The first pass only measures: it ends in U_BUFFER_OVERFLOW_ERROR (or an unterminated
    // warning for an empty result), which is why the status starts again for the second.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unicode.extract(nullptr, 0, converter, status);
    if (length < 0 || length == std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(encodeFailed);
    }
    // One byte more for ICU's terminating NUL; the string is cut back to the length below,
    // which keeps its allocation.
    const int32_t capacity = length + 1;
    std::string result(static_cast<std::size_t>(capacity), '\0');
    status = U_ZERO_ERROR;
    const int32_t extracted = unicode.extract(result.data(), capacity, converter, status);
    if (status != U_ZERO_ERROR || extracted < 0 || extracted >= capacity) {
        throw std::runtime_error(encodeFailed);
    }
    result.resize(static_cast<std::size_t>(extracted));
    return result;
}

// Cost of one conversion: the UTF-16 intermediate (held inside the UnicodeString for up to 27
// code units, allocated beyond that), two encoding passes, and the result's allocation (none
// for texts that fit the string's inline buffer). Converting directly from converter to
// converter through a stack pivot (ucnv_convertEx) would save the intermediate.
std::string convert(const std::string& text, UConverter* from, UConverter* to) {
    if (text.empty()) {
        return {};
    }
    return encode(decode(text, from), to);
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): exactly the
// texts that a UTF-8 to UTF-8 conversion gives back unchanged.
bool isWellFormedUtf8(const char* text, size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Between UTF-8 and a UTF-8 code page a well-formed text is its own conversion; only
// ill-formed ones need ICU, which replaces what cannot be decoded.
std::string convertWithUtf8Shortcut(const std::string& text, UConverter* from, UConverter* to) {
    if (ucnv_getType(from) == UCNV_UTF8 && ucnv_getType(to) == UCNV_UTF8 &&
        isWellFormedUtf8(text.data(), text.size())) {
        return text;
    }
    return convert(text, from, to);
}

bool isAscii(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* codePageName() {
    return ucnv_getDefaultName();
}

bool fromUtf8LeavesUnchanged(const char* text, size_t length) {
    switch (ucnv_getType(codePageConverter())) {
        case UCNV_UTF8:
            return isWellFormedUtf8(text, length);
        case UCNV_US_ASCII:
        case UCNV_LATIN_1:
            return isAscii(text, length);
        default:
            return false;
    }
}

std::string toUtf8(const std::string& text) {
    // The code page converter first, so that its failure is the one reported.
    UConverter* codePage = codePageConverter();
    return convertWithUtf8Shortcut(text, codePage, utf8Converter());
}

std::string fromUtf8(const std::string& text) {
    UConverter* utf8 = utf8Converter();
    return convertWithUtf8Shortcut(text, utf8, codePageConverter());
}

std::string toUtf8(const std::string& text, UConverter* codePage) {
    return convertWithUtf8Shortcut(text, codePage, utf8Converter());
}

std::string fromUtf8(const std::string& text, UConverter* codePage) {
    return convertWithUtf8Shortcut(text, utf8Converter(), codePage);
}

}  // namespace Pellux::Util
