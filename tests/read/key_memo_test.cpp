// The memo of a module's keys: an element it remembers is given back only while the document
// it was found in stands unchanged, and each key keeps its own entry.
#include "config/key_memo.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/cached_document.h"
#include "config/document_copy.h"
#include "config/element_lookup.h"
#include "support/code_page.h"

namespace {

XmlDocument parsed(const char* text) {
    return XmlDocument(xmlReadMemory(text, static_cast<int>(std::strlen(text)), nullptr, nullptr,
                                     XML_PARSE_NOBLANKS),
                       xmlFreeDoc);
}

const char* const content = "<daxo_vemrakit><A><B value=\"1\"/></A></daxo_vemrakit>";

struct Change {
    const char* name;
    std::function<void(CachedDocument&)> apply;
};

const Change changes[] = {
    {"a new parse", [](CachedDocument& cached) { cached.replace(parsed(content), FileStamp{}); }},
    {"a changed copy",
     [](CachedDocument& cached) { cached.replaceDocument(copyDocument(cached.document())); }},
    {"the document dropped", [](CachedDocument& cached) { cached.drop(); }},
    {"an element created in place",
     [](CachedDocument& cached) {
         xmlNode* first = nullptr;
         xmlNode* created =
             createElement(cached.document().get(), "/daxo_vemrakit/A/C", "A/C", &first);
         cached.created(first, created);
     }},
    {"an element removed in place",
     [](CachedDocument& cached) {
         xmlNode* element = cached.findElement("/daxo_vemrakit/A/B");
         cached.removed();
         xmlUnlinkNode(element);
         xmlFreeNode(element);
     }},
};

}  // namespace

TEST(KeyMemo, ForgetsTheElementWhenTheDocumentChanges) {
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        CachedDocument cached("/nonexistent/Personal.xml");
        cached.replace(parsed(content), FileStamp{});
        KeyMemo memo;
        KeyMemo::Entry& entry = memo.remember(0, "A/B", cached);
        EXPECT_FALSE(entry.knowsElement());
        entry.found(cached.findElement("/daxo_vemrakit/A/B"));
        ASSERT_TRUE(entry.knowsElement());
        ASSERT_NE(entry.element, nullptr);
        // A value written changes no element: the memo stays.
        xmlSetProp(const_cast<xmlNode*>(entry.element), BAD_CAST "value", BAD_CAST "2");
        cached.saved(FileStamp{}, true, {});
        EXPECT_TRUE(entry.knowsElement());
        change.apply(cached);
        EXPECT_FALSE(entry.knowsElement());
    }
}

// ICU built for UTF-8 only (as Debian's is) ignores a new default name.
bool setCodePage(const char* name) {
    ucnv_setDefaultName(name);
    return std::string(ucnv_getDefaultName()) == name;
}

TEST(KeyMemo, ForgetsTheElementWhenTheCodePageChanges) {
    // The key's path became element names through the host's code page.
    const std::string original = ucnv_getDefaultName();
    CachedDocument cached("/nonexistent/Personal.xml");
    cached.replace(parsed(content), FileStamp{});
    KeyMemo memo;
    KeyMemo::Entry& entry = memo.remember(0, "A/B", cached);
    entry.found(cached.findElement("/daxo_vemrakit/A/B"));
    if (!setCodePage(original == "ISO-8859-1" ? "UTF-8" : "ISO-8859-1")) {
        GTEST_SKIP() << "ICU's default code page cannot be changed here";
    }
    EXPECT_FALSE(entry.knowsElement());
    setCodePage(original.c_str());
    EXPECT_TRUE(entry.knowsElement());
}

TEST(KeyMemo, FindsOnlyTheKeyItRemembered) {
    CachedDocument personal("/nonexistent/Personal.xml");
    CachedDocument shared("/nonexistent/Shared.xml");
    KeyMemo memo;
    EXPECT_EQ(memo.find(0, "A/B"), nullptr);
    memo.remember(0, "A/B", personal);
    memo.remember(1, "A/B", shared);
    ASSERT_NE(memo.find(0, "A/B"), nullptr);
    EXPECT_EQ(memo.find(0, "A/B")->file, &personal);
    ASSERT_NE(memo.find(1, "A/B"), nullptr);
    EXPECT_EQ(memo.find(1, "A/B")->file, &shared);
    for (const char* other : {"A/B/", "A", "A\\B", "a/B", "A/B "}) {
        EXPECT_EQ(memo.find(0, other), nullptr) << other;
    }
    EXPECT_EQ(memo.find(2, "A/B"), nullptr);
}

TEST(CodePage, UnchangedByConversionOnlyWhereTheConversionGivesTheTextBack) {
    const std::string original = ucnv_getDefaultName();
    const char* const texts[] = {"",
                                 "plain ascii 42",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e",
                                 "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80",
                                 "\xC3",
                                 "\xED\xA0\x80",
                                 "\xC0\xAF"};
    // Where ICU takes other default names, each of these; else the one it has.
    for (const char* codePage : {"UTF-8", "US-ASCII", "ISO-8859-1", "windows-1252", "ibm-037"}) {
        const bool changed = setCodePage(codePage);
        SCOPED_TRACE(ucnv_getDefaultName());
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            if (Pellux::Util::fromUtf8LeavesUnchanged(text, std::strlen(text))) {
                EXPECT_EQ(Pellux::Util::fromUtf8(text), text);
            }
        }
        if (changed && std::string(codePage) == "ibm-037") {
            // EBCDIC: not even ASCII is its own conversion.
            EXPECT_FALSE(Pellux::Util::fromUtf8LeavesUnchanged("abc", 3));
        }
        if (std::string(ucnv_getDefaultName()) == "UTF-8") {
            EXPECT_TRUE(
                Pellux::Util::fromUtf8LeavesUnchanged("Gr\xC3\xBC\xC3\x9F"
                                                      "e",
                                                      7));
            // Ill-formed bytes are replaced by the conversion, so they are no shortcut.
            EXPECT_FALSE(Pellux::Util::fromUtf8LeavesUnchanged("\xC3", 1));
            EXPECT_FALSE(Pellux::Util::fromUtf8LeavesUnchanged("\xED\xA0\x80", 3));
        }
    }
    setCodePage(original.c_str());
}

TEST(KeyMemo, KeepsEveryKeyAHostReadsInTurn) {
    // A host's whole key set read in turn, far more keys than any fixed table would hold:
    // each key must still find its own entry, where it was first put, so that reading all
    // keys in turn costs what reading one key again does.
    CachedDocument personal("/nonexistent/Personal.xml");
    CachedDocument shared("/nonexistent/Shared.xml");
    KeyMemo memo;
    constexpr int keyCount = 5000;
    std::vector<std::string> paths;
    std::vector<const KeyMemo::Entry*> first;
    for (int i = 0; i < keyCount; ++i) {
        paths.push_back("Group" + std::to_string(i / 10) + "/Key" + std::to_string(i % 10));
        first.push_back(&memo.remember(i % 2, paths.back().c_str(), i % 2 ? shared : personal));
    }
    for (int i = 0; i < keyCount; ++i) {
        const KeyMemo::Entry* found = memo.find(i % 2, paths[i].c_str());
        ASSERT_EQ(found, first[i]) << paths[i];
        EXPECT_EQ(found->path, paths[i]);
        EXPECT_EQ(found->file, i % 2 ? &shared : &personal);
        EXPECT_EQ(memo.find(1 - i % 2, paths[i].c_str()), nullptr) << paths[i];
    }
    // Remembered again, a key keeps its entry and forgets its element.
    EXPECT_EQ(&memo.remember(0, paths[0].c_str(), personal), first[0]);
}
