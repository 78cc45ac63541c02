// The bytes of a saved configuration file: a write or delete through the module must give
// exactly what libxml2's formatted save gives for the same change to the same parsed file.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"

using namespace vemra_test;

namespace {

// Checks the module's saved files byte for byte against a libxml2 tree that undergoes the same
// edits. A change is a slash-separated path with an optional value; one function applies it
// through the module's function table, another to a tree parsed once from the same fixture. Both
// sides carry their state from change to change, so the steps of a case build on each other and
// the files are compared after each one. The last test needs no reference tree and compares
// against literal text instead.
struct DocumentDeleter {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
// Owns a node only until it is linked into a tree; from then on freeing the document frees it too.
struct NodeDeleter {
    void operator()(xmlNode* node) const { xmlFreeNode(node); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;
using Node = std::unique_ptr<xmlNode, NodeDeleter>;

// The result borrows the string's buffer, so it is valid only while that string lives and stays
// unmodified.
const xmlChar* xml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// One change: a Text value written at a key path, or the key deleted when there is no value.
struct Change {
    std::string path;
    std::optional<std::string> value;
};

// "Printing/Margins/Top" gives three names. An empty path gives none, and a trailing slash adds no
// empty name.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> names;
    std::stringstream stream(path);
    for (std::string name; std::getline(stream, name, '/');) {
        names.push_back(name);
    }
    return names;
}

// Looks at direct children only, and the first match wins among elements of the same name. The
// type check passes over text, comments and processing instructions.
xmlNode* childElement(xmlNode* parent, const std::string& name) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, xml(name))) {
            return child;
        }
    }
    return nullptr;
}

// The same change made directly in a libxml2 tree: missing elements appended as last children,
// the "value" attribute set, or the element unlinked and freed.
void applyToTree(xmlDoc* document, const Change& change) {
    xmlNode* element = xmlDocGetRootElement(document);
    ASSERT_NE(element, nullptr);
    for (const std::string& name : segments(change.path)) {
        xmlNode* child = childElement(element, name);
        if (child == nullptr) {
            // Deleting a key whose path breaks off leaves the tree as it is; creating elements on
            // the way is for writes only.
            if (!change.value) {
                return;
            }
            Node created(xmlNewNode(nullptr, xml(name)));
            ASSERT_NE(created, nullptr);
            child = xmlAddChild(element, created.get());
            ASSERT_NE(child, nullptr);
            // Ownership is given up only after xmlAddChild has succeeded. Released earlier, a
            // failed link would leak the node; not released at all, it would be freed twice.
            created.release();
        }
        element = child;
    }
    if (change.value) {
        // xmlSetProp replaces an existing value or adds the attribute. It takes plain UTF-8 text,
        // and characters such as < and & are escaped when the tree is saved.
        ASSERT_NE(xmlSetProp(element, xml("value"), xml(*change.value)), nullptr);
    } else {
        // xmlFreeNode does not detach the node, so without the unlink the parent would keep a
        // pointer to freed memory. The element's descendants go with it.
        xmlUnlinkNode(element);
        xmlFreeNode(element);
    }
}

ConfigStatus applyThroughModule(const Module& module, const Change& change) {
    ConfigKey key = makeKey(change.path.c_str());
    if (!change.value) {
        return table().deleteKey(module.handle(), &key);
    }
    ConfigValue value{};
    value.type = Text;
    // Borrowed from the change, which outlives the call below.
    value.text = change.value->c_str();
    return table().setValue(module.handle(), &key, &value);
}

struct FormatCase {
    const char* description;
    const char* fixture;
    std::vector<Change> changes;
};

// Writes the fixture as Personal.xml, makes each change through the module and in a libxml2
// tree of the same file, and compares the saved bytes after every change.
void expectSavedLikeLibxml2(const FormatCase& format) {
    SCOPED_TRACE(format.description);
    Sandbox sandbox;
    // A second directory keeps expected.xml out of the one the module works on.
    Sandbox scratch;
    sandbox.copyFixture(format.fixture, "Personal.xml");
    // Parsed before the module touches the file, so both sides start from the same bytes.
    // XML_PARSE_NOBLANKS drops whitespace-only text nodes; left in, they would keep libxml2 from
    // indenting the elements around them.
    Document reference(xmlReadFile(sandbox.file("Personal.xml").c_str(), nullptr,
                                   XML_PARSE_NOBLANKS | XML_PARSE_NONET));
    ASSERT_NE(reference, nullptr);
    Module module(sandbox.path());
    for (const Change& change : format.changes) {
        SCOPED_TRACE(change.path + (change.value ? " = " + *change.value : " deleted"));
        ASSERT_EQ(applyThroughModule(module, change), CFG_OK);
        applyToTree(reference.get(), change);
        // Returns the number of bytes written, or -1 on failure. No encoding is passed, so the one
        // recorded in the parsed document applies.
        ASSERT_GE(xmlSaveFormatFile(scratch.file("expected.xml").c_str(), reference.get(), 1), 0);
        EXPECT_EQ(sandbox.read("Personal.xml"), scratch.read("expected.xml"));
    }
}

TEST(SavedFormat, IsLibxml2FormattedOutputOfTheChangedDocument) {
    // Values are UTF-8 whatever the file's encoding. In the ISO-8859-1 case \xC3\xB6 becomes the
    // single byte F6, while the euro sign \xE2\x82\xAC has no byte there and must come out as a
    // character reference.
    const std::vector<FormatCase> cases = {
        {"plain UTF-8 file with mixed content",
         "values-format-utf8.xml",
         {{"Printing/Margins/Top", "25"},
          {"Printing/Colour/Mode", "Graustufe \xC3\xA4 \xE2\x82\xAC"},
          {"Printing/Label", "x<y & \"z\""},
          {"Printing/Duplex", std::nullopt}}},
        {"ISO-8859-1 file",
         "values-format-latin1.xml",
         {{"Address/City", "K\xC3\xB6ln \xE2\x82\xAC"},
          {"Address/Name", "J\xC3\xBCrgen"},
          {"Address/Street", std::nullopt}}},
        {"file with comments and a processing instruction",
         "values-format-comments.xml",
         {{"Printing/Margins/Left", "15"},
          {"Printing/Obsolete", std::nullopt},
          {"Scanning/Resolution", "300"}}},
        {"hand-edited file with tabs and blank lines",
         "values-format-hand-edited.xml",
         {{"Printing/Margins/Top", "22"}, {"View/Zoom", std::nullopt}}},
        {"file without XML declaration",
         "values-format-no-declaration.xml",
         {{"Printing/Duplex", "yes"}}},
    };
    for (const FormatCase& format : cases) {
        expectSavedLikeLibxml2(format);
    }
}

TEST(SavedFormat, DeleteOfAMissingKeyReformatsAHandEditedFile) {
    for (const char* fixtureName :
         {"values-format-hand-edited.xml", "values-format-no-declaration.xml"}) {
        // The reference tree stays unchanged here, yet it is saved with formatting, so the module
        // must also report CFG_OK and rewrite the file.
        expectSavedLikeLibxml2({fixtureName, fixtureName, {{"Nope/Missing", std::nullopt}}});
    }
}

// The comparison above could hide a fault shared with the reference; these pin the visible
// properties of the result.
TEST(SavedFormat, KeepsTheEncodingIndentationAndComments) {
    Sandbox sandbox;
    sandbox.copyFixture("values-format-latin1.xml", "Personal.xml");
    sandbox.copyFixture("values-format-hand-edited.xml", "Personal.Printing.xml");
    sandbox.copyFixture("values-format-no-declaration.xml", "Shared.xml");
    sandbox.copyFixture("values-format-comments.xml", "Personal.Scanning.xml");
    Module module(sandbox.path());

    ASSERT_EQ(module.setText("Address/City", "K\xC3\xB6ln"), CFG_OK);
    std::string latin1 = sandbox.read("Personal.xml");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(latin1.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    EXPECT_NE(latin1.find("<City value=\"K\xF6ln\"/>"), std::string::npos);
    // This name was not written by the test: its byte FC shows that untouched values keep the
    // file's encoding, and the read below returns it as UTF-8 C3 BC.
    EXPECT_NE(latin1.find("<Name value=\"M\xFCller\"/>"), std::string::npos);
    EXPECT_EQ(module.getText("Address/Name"), "M\xC3\xBCller");

    ASSERT_EQ(module.setInteger("Printing/Margins/Top", 22), CFG_OK);
    // Compared whole, so neighbours of the changed value count too: Duplex, which has no value,
    // must stay an empty element.
    EXPECT_EQ(sandbox.read("Personal.Printing.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<daxo_vemrakit>\n"
              "  <Printing>\n"
              "    <Margins>\n"
              "      <Top value=\"22\"/>\n"
              "      <Left value=\"15\"/>\n"
              "    </Margins>\n"
              "    <Duplex/>\n"
              "  </Printing>\n"
              "  <View>\n"
              "    <Zoom value=\"100\"/>\n"
              "  </View>\n"
              "</daxo_vemrakit>\n");

    ASSERT_EQ(module.setText("Printing/Duplex", "yes", 1), CFG_OK);
    // The declaration is added without an encoding, since the fixture has no declaration to name
    // one.
    EXPECT_EQ(sandbox.read("Shared.xml"),
              "<?xml version=\"1.0\"?>\n"
              "<daxo_vemrakit>\n"
              "  <Printing>\n"
              "    <Duplex value=\"yes\"/>\n"
              "  </Printing>\n"
              "</daxo_vemrakit>\n");

    ASSERT_EQ(module.deleteKey("Scanning/Nothing"), CFG_OK);
    std::string comments = sandbox.read("Personal.Scanning.xml");
    for (const char* comment :
         {"<!-- Settings of the printing dialog -->", "<!-- margins in millimetres -->",
          "<!-- top first -->", "<!-- end of printing -->", "<?editor keep-order?>",
          "<!-- trailing remark -->"}) {
        // Proves only that each piece survives the save, not its position or order.
        EXPECT_NE(comments.find(comment), std::string::npos) << comment;
    }
}

}  // namespace
