/*
 * Checks the conversions between UTF-8 and a code page in both directions, with and without an ICU
 * converter passed in. A test that needs a particular code page opens it by name, keeps it in an
 * owning pointer for its scope and lends the raw pointer to toUtf8 and fromUtf8. Expected results
 * are spelled out byte by byte, so the encoding of the source cannot change them. The round trip
 * of non-ASCII text and the invalid input without a converter depend on ICU's process-wide
 * default, so those tests skip themselves when it is not UTF-8.
 */
#include "support/code_page.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Pellux::Util::fromUtf8;
using Pellux::Util::toUtf8;

// ICU allocates converters itself, so they must go back through ucnv_close, not delete. unique_ptr
// does not call this for a null pointer, so a failed open needs no special case.
struct ConverterCloser {
    void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Accepts warnings: "windows-1252" is an ambiguous alias in ICU, which the tests do not mind.
Converter openNamed(const char* name) {
    // ICU functions do nothing when the status they are given already holds a failure, so it must
    // start at zero.
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    // An ASSERT returns without a value and would not compile here. The failure is only recorded,
    // and callers check for null before they use the converter.
    EXPECT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    return converter;
}

bool defaultIsUtf8() {
    return std::strcmp(ucnv_getDefaultName(), "UTF-8") == 0;
}

// ICU's substitution byte for single-byte code pages (ASCII SUB).
const std::string substitution = "\x1A";
const std::string replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(CodePage, EmptyTextStaysEmpty) {
    EXPECT_EQ(toUtf8(""), "");
    EXPECT_EQ(fromUtf8(""), "");
    Converter latin1 = openNamed("ISO-8859-1");
    ASSERT_NE(latin1, nullptr);
    EXPECT_EQ(toUtf8("", latin1.get()), "");
    EXPECT_EQ(fromUtf8("", latin1.get()), "");
}

TEST(CodePage, AsciiPassesUnchanged) {
    // Ends up 130 bytes long: the 127 codes from 1 to 0x7F, then three bytes whose explicit length
    // keeps the NUL, where a plain C string would stop.
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) {
        ascii += static_cast<char>(c);
    }
    // A NUL inside the text is a byte like any other.
    ascii += std::string("a\0b", 3);

    EXPECT_EQ(toUtf8(ascii), ascii);
    EXPECT_EQ(fromUtf8(ascii), ascii);
    for (const char* name : {"ISO-8859-1", "windows-1252", "US-ASCII"}) {
        SCOPED_TRACE(name);
        Converter codePage = openNamed(name);
        ASSERT_NE(codePage, nullptr);
        EXPECT_EQ(toUtf8(ascii, codePage.get()), ascii);
        EXPECT_EQ(fromUtf8(ascii, codePage.get()), ascii);
    }
}

TEST(CodePage, DefaultCodePageRoundTripsNonAscii) {
    // The texts are UTF-8 already, so toUtf8 can return them unchanged only if the default
    // converter reads UTF-8.
    if (!defaultIsUtf8()) {
        GTEST_SKIP() << "ICU's default converter is " << ucnv_getDefaultName();
    }
    // Two-, three- and four-byte sequences, and a text long enough to leave ICU's inline
    // buffer.
    const std::string texts[] = {
        "Gr\xC3\xBC\xC3\x9F"
        "e",
        "\xE2\x82\xAC \xCE\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80",
        std::string(200, 'x') + "\xC3\xA4" + std::string(200, 'y'),
    };
    // The last text is 200 + 2 + 200 = 402 bytes, with its only non-ASCII character in the middle.
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(toUtf8(text), text);
        EXPECT_EQ(fromUtf8(toUtf8(text)), text);
    }
}

// One text in both encodings. When the code page lacks a character, the pair holds only from utf8
// to encoded, so the substitution test does not convert back.
struct NamedConversion {
    const char* codePage;
    std::string utf8;
    std::string encoded;
};

TEST(CodePage, NamedCodePageRoundTrips) {
    // Some literals are split before "e" because a hex escape takes every hex digit after it:
    // "\xDFe" would be read as one number too large for a char.
    const NamedConversion cases[] = {
        {"ISO-8859-1",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xFC\xDF"
         "e"},
        {"ISO-8859-1", "\xC3\xA9t\xC3\xA9 \xC2\xA0\xC3\xBF", "\xE9t\xE9 \xA0\xFF"},
        {"windows-1252", "\xE2\x82\xAC", "\x80"},
        {"windows-1252",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x9Cok\xE2\x80\x9D",
         "Gr\xFC\xDF"
         "e \x93ok\x94"},
    };
    for (const NamedConversion& conversion : cases) {
        SCOPED_TRACE(std::string(conversion.codePage) + ": " + conversion.utf8);
        Converter codePage = openNamed(conversion.codePage);
        ASSERT_NE(codePage, nullptr);
        // Each direction is compared with fixed bytes, since a round trip alone would hide two
        // errors that cancel out.
        EXPECT_EQ(fromUtf8(conversion.utf8, codePage.get()), conversion.encoded);
        EXPECT_EQ(toUtf8(conversion.encoded, codePage.get()), conversion.utf8);
    }
}

TEST(CodePage, MissingCharacterBecomesSubstitutionCharacter) {
    // In the third row the omega is missing but the euro sign exists, so the result 1A 80 shows
    // that conversion carries on after a substitution.
    const NamedConversion cases[] = {
        {"ISO-8859-1",
         "a\xE2\x82\xAC"
         "b",
         "a" + substitution + "b"},
        {"ISO-8859-1", "\xCE\xA9", substitution},
        {"windows-1252", "\xCE\xA9\xE2\x82\xAC", substitution + "\x80"},
        // A character outside the Basic Multilingual Plane is one substitution, not two.
        {"windows-1252", "\xF0\x9F\x98\x80", substitution},
        {"US-ASCII", "\xC3\xBC", substitution},
    };
    for (const NamedConversion& conversion : cases) {
        SCOPED_TRACE(std::string(conversion.codePage) + ": " + conversion.utf8);
        Converter codePage = openNamed(conversion.codePage);
        ASSERT_NE(codePage, nullptr);
        std::string encoded;
        // Declared outside the macro so that the result can be compared afterwards. After an
        // exception it would still be empty and match no row.
        EXPECT_NO_THROW(encoded = fromUtf8(conversion.utf8, codePage.get()));
        EXPECT_EQ(encoded, conversion.encoded);
    }
}

TEST(CodePage, InvalidUtf8BecomesReplacementCharacter) {
    if (!defaultIsUtf8()) {
        GTEST_SKIP() << "ICU's default converter is " << ucnv_getDefaultName();
    }
    const std::string fffd = replacementCharacter;
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    // Bytes that begin a valid sequence are replaced together, other bytes one by one. E2 82 is a
    // proper beginning and gives one U+FFFD; after ED only 80 to 9F may follow, so ED A0 80 gives
    // three.
    const Case cases[] = {
        {"\xFF", fffd},
        {"a\xC3", "a" + fffd},                            // cut off at the end
        {"\xC3(", fffd + "("},                            // continuation byte missing
        {"\xE2\x82", fffd},                               // cut three-byte sequence
        {"\xC0\xAF", fffd + fffd},                        // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},             // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
    };
    Converter latin1 = openNamed("ISO-8859-1");
    ASSERT_NE(latin1, nullptr);
    for (const Case& invalid : cases) {
        SCOPED_TRACE(testing::PrintToString(invalid.bytes));
        EXPECT_EQ(toUtf8(invalid.bytes), invalid.utf8);
        EXPECT_EQ(fromUtf8(invalid.bytes), invalid.utf8);
        // Decoded as U+FFFD, which a single-byte code page can only substitute.
        std::string substituted = invalid.utf8;
        // Searching again from the same position ends because the substitute contains no part of
        // U+FFFD. For C0 AF, six bytes become 1A 1A, with matches at 0 and then 1.
        for (std::size_t at = substituted.find(fffd); at != std::string::npos;
             at = substituted.find(fffd, at)) {
            substituted.replace(at, fffd.size(), substitution);
        }
        EXPECT_EQ(fromUtf8(invalid.bytes, latin1.get()), substituted);
    }
}

TEST(CodePage, ConvertsOnManyThreadsAtOnce) {
    constexpr int threadCount = 8;
    constexpr int conversionsPerThread = 10000;
    // The workers only count, and the main thread checks the totals once, so a fault does not
    // print up to 80000 failures.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        // The thread number is captured by value because the loop changes it while workers run.
        // The counters are captured by reference and outlive the workers, which are joined below.
        threads.emplace_back([thread, &wrong, &failed] {
            try {
                // Every other thread also converts through a code page converter of its own.
                Converter latin1;
                if (thread % 2 == 1) {
                    UErrorCode status = U_ZERO_ERROR;
                    latin1.reset(ucnv_open("ISO-8859-1", &status));
                    if (U_FAILURE(status)) {
                        ++failed;
                        return;
                    }
                }
                for (int i = 0; i < conversionsPerThread; ++i) {
                    // Each text is unique, such as one ending in 3.17, so output mixed in from
                    // another thread would not compare equal.
                    const std::string number = std::to_string(thread) + "." + std::to_string(i);
                    const std::string text =
                        "Gr\xC3\xBC\xC3\x9F"
                        "e " +
                        number;
                    if (fromUtf8(toUtf8(text)) != text) {
                        ++wrong;
                    }
                    if (latin1 != nullptr && fromUtf8(text, latin1.get()) !=
                                                 "Gr\xFC\xDF"
                                                 "e " +
                                                     number) {
                        ++wrong;
                    }
                }
            } catch (...) {
                // An exception that left the thread function would end the whole process, so it is
                // counted instead.
                ++failed;
            }
        });
    }
    // Joining comes before the counters are read, and destroying a thread that is still joinable
    // would terminate the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
