// Which element names a key may write, through setValue and through a batch alike: exactly
// those that libxml2's parser reads back as the same name (XML 1.0, fifth edition), so that
// no key can be read but not written, and no write leaves a file that cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::ParsedXml;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

struct Name {
    const char* label;
    // The last key path segment, in the host's code page (UTF-8 here).
    std::string segment;
    // The element name it stands for: the segment converted to UTF-8.
    std::string element;
    bool writable;
};

const Name names[] = {
    {"plain letters", "Top", "Top", true},
    {"superscript zero first (U+2070)", "\u2070x", "\u2070x", true},
    {"emoji after a letter (U+1F600)", "E\U0001F600", "E\U0001F600", true},
    {"emoji first", "\U0001F600", "\U0001F600", true},
    {"replacement character (U+FFFD)", "a\uFFFD", "a\uFFFD", true},
    {"replacement character alone", "\uFFFD", "\uFFFD", true},
    {"undecodable byte, read as U+FFFD", "\xFF", "\uFFFD", true},
    {"undecodable byte inside", "a\x80z", "a\uFFFDz", true},
    {"zero-width non-joiner first (U+200C)", "\u200Cx", "\u200Cx", true},
    {"Greek extended end (U+1FFF)", "\u1FFF", "\u1FFF", true},
    {"arabic presentation form (U+FDF0) after a letter", "x\uFDF0", "x\uFDF0", true},
    {"middle dot after a letter", "a\u00B7", "a\u00B7", true},
    {"combining grave after a letter", "a\u0300", "a\u0300", true},
    {"hyphen and digit after a letter", "a-1", "a-1", true},
    {"middle dot first", "\u00B7a", "\u00B7a", false},
    {"combining grave first", "\u0300a", "\u0300a", false},
    {"digit first", "1st", "1st", false},
    {"hyphen first", "-a", "-a", false},
    {"non-character U+FFFE", "a\uFFFE", "a\uFFFE", false},
    {"non-character U+FDD0", "x\uFDD0", "x\uFDD0", false},
    {"ideographic space (U+3000)", "\u3000", "\u3000", false},
    {"beyond U+EFFFF (U+F0000)", "x\U000F0000", "x\U000F0000", false},
};

std::string fileWith(const std::string& inside) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <Names>" + inside +
           "</Names>\n</daxo_vemrakit>\n";
}

// The parser's verdict: the file holding an element of this name parses, and the element
// comes back with the same name, in no namespace.
bool parserReadsBack(const std::string& element) {
    const std::string text = fileWith("<" + element + " value=\"hand\"/>");
    ParsedXml document(xmlReadMemory(text.data(), static_cast<int>(text.size()), "names.xml",
                                     nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (document == nullptr) {
        return false;
    }
    xmlNode* names = xmlFirstElementChild(xmlDocGetRootElement(document.get()));
    const xmlNode* child = names != nullptr ? xmlFirstElementChild(names) : nullptr;
    return child != nullptr && child->ns == nullptr &&
           reinterpret_cast<const char*>(child->name) == element;
}

// The two writers: setValue, and a batch of one change.
enum class Writer { setValue, batch };

ConfigStatus writeText(const Module& module, Writer writer, const std::string& keyPath,
                       const char* text) {
    ConfigKey key = vemra_test::makeKey(keyPath.c_str());
    ConfigValue value{};
    value.type = Text;
    value.text = text;
    if (writer == Writer::setValue) {
        return vemra_test::table().setValue(module.handle(), &key, &value);
    }
    ConfigChange change{};
    change.key = key;
    change.operation = CFG_CHANGE_SET;
    change.value = value;
    return vemra_test::tableV2().applyChanges(module.handle(), &change, 1);
}

TEST(ElementNames, KeyIsWritableExactlyWhenTheParserReadsItsName) {
    for (const Writer writer : {Writer::setValue, Writer::batch}) {
        SCOPED_TRACE(writer == Writer::setValue ? "setValue" : "applyChanges");
        for (const Name& name : names) {
            SCOPED_TRACE(name.label);
            ASSERT_EQ(parserReadsBack(name.element), name.writable) << "the table disagrees";
            const std::string keyPath = "Names/" + name.segment;

            // Read: a file that holds the element (where the parser reads it) gives its value.
            if (name.writable) {
                Sandbox sandbox;
                sandbox.write("Personal.xml", fileWith("<" + name.element + " value=\"hand\"/>"));
                Module module(sandbox.path());
                EXPECT_EQ(module.getText(keyPath), "hand");
                EXPECT_EQ(module.getText("Names/" + name.element), "hand");
                EXPECT_EQ(module.query(keyPath), KEY_WRITABLE | KEY_EXISTS);
            }

            // Write: stored and read back by a new module, or refused with the file untouched.
            Sandbox sandbox;
            sandbox.write("Personal.xml", fileWith(""));
            const vemra_test::FileState before = fileState(sandbox.file("Personal.xml"));
            ReportLog::clear();
            {
                Module module(sandbox.path());
                if (!name.writable) {
                    EXPECT_EQ(writeText(module, writer, keyPath, "set"), CFG_INVALID_ARGUMENT);
                    EXPECT_EQ(ReportLog::messages().size(), 1u);
                    expectUnchanged(before, sandbox.file("Personal.xml"));
                    EXPECT_EQ(module.query(keyPath), KEY_WRITABLE);
                    continue;
                }
                if (writeText(module, writer, keyPath, "set") != CFG_OK) {
                    ADD_FAILURE() << "refused: " << ReportLog::messages().front();
                    continue;
                }
            }
            EXPECT_NE(vemra_test::parseXmlFile(sandbox.file("Personal.xml")), nullptr);
            EXPECT_NE(
                vemra_test::readFile(sandbox.file("Personal.xml")).find("<" + name.element + " "),
                std::string::npos);
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getText(keyPath), "set");
            EXPECT_EQ(reader.query(keyPath), KEY_WRITABLE | KEY_EXISTS);
            EXPECT_EQ(reader.getText("Names/" + name.element), "set");
        }
    }
}

}  // namespace
