// libxml2 is shared with the host: its parser defaults, its output settings and its error
// handlers are the host's. A loaded module reads, writes and walks its files without leaving
// any of them changed, whatever the host had set them to.
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::makeKey;
using vemra_test::Sandbox;
using vemra_test::table;

// The per-thread settings of libxml2 that a host may have chosen.
struct XmlSettings {
    int keepBlanks;
    int indentTreeOutput;
    const char* treeIndentString;
    int saveNoEmptyTags;
    int lineNumbers;
    int substituteEntities;
    int loadExternalDtd;
    int validate;
    int pedantic;
    int warnings;
    xmlGenericErrorFunc genericError;
    void* genericErrorContext;
    xmlStructuredErrorFunc structuredError;
    void* structuredErrorContext;
    xmlRegisterNodeFunc registerNode;
    xmlDeregisterNodeFunc deregisterNode;
    xmlBufferAllocationScheme bufferScheme;

    // Members are compared one by one, and pointers by address. An indent string with equal text
    // at another address therefore counts as a change.
    bool operator==(const XmlSettings&) const = default;
};

// The values are matched to the fields by position. Many neighbours are plain integers, so a
// swapped pair would compile and only mislabel the output of describe.
XmlSettings currentSettings() {
    return {xmlKeepBlanksDefaultValue,
            xmlIndentTreeOutput,
            xmlTreeIndentString,
            xmlSaveNoEmptyTags,
            xmlLineNumbersDefaultValue,
            xmlSubstituteEntitiesDefaultValue,
            xmlLoadExtDtdDefaultValue,
            xmlDoValidityCheckingDefaultValue,
            xmlPedanticParserDefaultValue,
            xmlGetWarningsDefaultValue,
            xmlGenericError,
            xmlGenericErrorContext,
            xmlStructuredError,
            xmlStructuredErrorContext,
            xmlRegisterNodeDefaultValue,
            xmlDeregisterNodeDefaultValue,
            xmlBufferAllocScheme};
}

std::string describe(const XmlSettings& settings) {
    // Addresses are printed as decimal numbers, which is enough to see in a failure message
    // whether a handler was replaced.
    auto pointer = [](const void* value) {
        return std::to_string(reinterpret_cast<uintptr_t>(value));
    };
    return "keepBlanks " + std::to_string(settings.keepBlanks) + ", indentTreeOutput " +
           std::to_string(settings.indentTreeOutput) + ", treeIndentString '" +
           (settings.treeIndentString != nullptr ? settings.treeIndentString : "(null)") +
           "', saveNoEmptyTags " + std::to_string(settings.saveNoEmptyTags) + ", lineNumbers " +
           std::to_string(settings.lineNumbers) + ", substituteEntities " +
           std::to_string(settings.substituteEntities) + ", loadExternalDtd " +
           std::to_string(settings.loadExternalDtd) + ", validate " +
           std::to_string(settings.validate) + ", pedantic " + std::to_string(settings.pedantic) +
           ", warnings " + std::to_string(settings.warnings) + ", genericError " +
           pointer(reinterpret_cast<const void*>(settings.genericError)) + "/" +
           pointer(settings.genericErrorContext) + ", structuredError " +
           pointer(reinterpret_cast<const void*>(settings.structuredError)) + "/" +
           pointer(settings.structuredErrorContext) + ", registerNode " +
           pointer(reinterpret_cast<const void*>(settings.registerNode)) + ", deregisterNode " +
           pointer(reinterpret_cast<const void*>(settings.deregisterNode)) + ", bufferScheme " +
           std::to_string(settings.bufferScheme);
}

// What the host's own parse and save give, by the settings above.
struct HostView {
    int rootChildren;
    std::string formatted;
    std::vector<std::string> errors;

    bool operator==(const HostView&) const = default;
};

// The error handlers have no other way to hand over their texts, so they share this list with
// hostView, which empties it before the parse whose errors it wants.
std::vector<std::string>& hostErrors() {
    static std::vector<std::string> errors;
    return errors;
}

void collectStructured(void*, xmlError* error) {
    // An error without a message still adds an entry, so the number of errors stays comparable.
    hostErrors().push_back(error != nullptr && error->message != nullptr ? error->message : "?");
}

void collectGeneric(void*, const char* message, ...) {
    // Stores the format string itself and leaves the arguments unread. Equal formats before and
    // after are all the comparison needs.
    hostErrors().push_back(message);
}

HostView hostView() {
    HostView view{};
    const std::string indented = "<r>\n  <a/>\n  <b/>\n</r>\n";
    xmlDoc* document = xmlParseMemory(indented.data(), static_cast<int>(indented.size()));
    EXPECT_NE(document, nullptr);
    if (document == nullptr) {
        return view;
    }
    // The count shows whether blanks are kept: a, b and the three stretches of white space around
    // them give 5, while with blanks dropped it is 2.
    for (xmlNode* child = xmlDocGetRootElement(document)->children; child != nullptr;
         child = child->next) {
        ++view.rootChildren;
    }
    xmlNewChild(xmlDocGetRootElement(document), nullptr, BAD_CAST "c", nullptr);
    // The new c is now the last child of the root, so d is placed inside it. The nested nodes
    // carry no white space of their own, which lets the output settings show in the saved text.
    xmlNewChild(xmlDocGetRootElement(document)->last, nullptr, BAD_CAST "d", nullptr);
    xmlChar* bytes = nullptr;
    int size = 0;
    // The final 1 only asks for formatting. How the result looks still depends on the host's
    // indent settings and on the blanks kept in the tree.
    xmlDocDumpFormatMemory(document, &bytes, &size, 1);
    view.formatted.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    // The buffer was allocated by libxml2, so it is copied first and then released with xmlFree.
    xmlFree(bytes);
    xmlFreeDoc(document);

    // Drops what the parse above may have reported, so that the view holds only the errors of the
    // malformed text.
    hostErrors().clear();
    const std::string malformed = "<r><unclosed></r>";
    // A failed parse normally returns null, which xmlFreeDoc accepts.
    xmlFreeDoc(xmlParseMemory(malformed.data(), static_cast<int>(malformed.size())));
    view.errors = hostErrors();
    return view;
}

// The host thread's last libxml2 error, as xmlGetLastError() tells it.
std::string lastError() {
    const xmlError* error = xmlGetLastError();
    if (error == nullptr) {
        return "(none)";
    }
    return std::to_string(error->domain) + "/" + std::to_string(error->code) + " line " +
           std::to_string(error->line) + " in " + (error->file != nullptr ? error->file : "-") +
           ": " + (error->message != nullptr ? error->message : "-");
}

// These do nothing on purpose of their own: the test needs two addresses that it can recognise in
// the settings afterwards.
void nodeRegistered(xmlNode*) {}
void nodeDeregistered(xmlNode*) {}

// Every kind of call through the table: reads, writes (saves), deletes, a refused value that
// is checked by parsing its saved form, a file that does not parse, and iteration.
void useModule(const std::string& directory) {
    ConfigModuleHandle module = nullptr;
    // A failed ASSERT leaves only this function. The caller carries on, so its comparisons and the
    // restoring of the settings still take place.
    ASSERT_EQ(table().create(directory.c_str(), nullptr, &module), CFG_OK);

    ConfigKey read = makeKey("Printing/Margins/Top", 0, Integer);
    ConfigValue value{};
    EXPECT_EQ(table().getValue(module, &read, &value), CFG_OK);
    int32_t flags = 0;
    EXPECT_EQ(table().queryKey(module, &read, &flags), CFG_OK);

    ConfigKey written = makeKey("Printing/Margins/Left", 0, Integer);
    ConfigValue number{};
    number.type = Integer;
    number.integer = 5;
    EXPECT_EQ(table().setValue(module, &written, &number), CFG_OK);
    // An ampersand is written as the five characters of its entity, so 2,000,000 of them grow to
    // 10,000,000 in the saved form. The string must stay alive during setValue, since the record
    // only points to it.
    const std::string large(2000000, '&');
    ConfigValue refused{};
    refused.type = Text;
    refused.text = large.c_str();
    EXPECT_EQ(table().setValue(module, &written, &refused), CFG_INVALID_ARGUMENT);
    ConfigKey deleted = makeKey("Printing/Duplex");
    EXPECT_EQ(table().deleteKey(module, &deleted), CFG_OK);

    ConfigKey broken = makeKey("Anything", 1, Integer);
    // A file that does not parse is expected to look like one without the key, so the answer is
    // CFG_NOT_FOUND.
    EXPECT_EQ(table().getValue(module, &broken, &value), CFG_NOT_FOUND);

    ConfigKey top = makeKey("Printing");
    ConfigIteratorHandle children = nullptr;
    ASSERT_EQ(table().openChildren(module, &top, &children), CFG_OK);
    ConfigKey entry{};
    // The nested iterator is closed and the entry released within each round, before nextChild
    // fills the same record again.
    while (table().nextChild(children, &entry) == CFG_OK) {
        uint8_t hasChildren = 0;
        EXPECT_EQ(table().currentHasChildren(children, &hasChildren), CFG_OK);
        ConfigIteratorHandle below = nullptr;
        EXPECT_EQ(table().openCurrentChildren(children, &below), CFG_OK);
        EXPECT_EQ(table().closeChildren(below), CFG_OK);
        table().freeEntry(children, &entry);
    }
    EXPECT_EQ(table().closeChildren(children), CFG_OK);
    EXPECT_EQ(table().destroy(module), CFG_OK);
}

// The first file holds the keys that useModule reads and deletes, but no Printing/Margins/Left, so
// setValue has to add it. In the second file Unclosed has no end tag, which makes the parse fail.
void writeDirectory(const Sandbox& sandbox) {
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n    <Margins>\n"
                  "      <Top value=\"20\"/>\n    </Margins>\n    <Duplex/>\n  </Printing>\n"
                  "</daxo_vemrakit>\n");
    sandbox.write("Shared.xml", "<daxo_vemrakit><Unclosed></daxo_vemrakit>");
}

TEST(HostXmlState, ModuleLeavesTheHostsLibxml2SettingsAsItFoundThem) {
    struct Setting {
        const char* name;
        void (*apply)();
    };
    // libxml2 keeps only the pointer, so the string needs static storage. That also lets the
    // lambda use it without a capture, which it must do without to convert to a plain function
    // pointer.
    static const char tab[] = "\t";
    const Setting hosts[] = {
        {"libxml2's defaults", [] {}},
        {"a host's own choices",
         [] {
             xmlKeepBlanksDefault(1);
             xmlIndentTreeOutput = 0;
             xmlTreeIndentString = tab;
             xmlSaveNoEmptyTags = 1;
             xmlLineNumbersDefault(1);
             xmlPedanticParserDefault(1);
             xmlGetWarningsDefaultValue = 0;
             // The contexts 1 and 2 are mere marks that the handlers never dereference. They
             // differ, so mixing up the two handlers' contexts would show in the comparison.
             xmlSetGenericErrorFunc(reinterpret_cast<void*>(1), collectGeneric);
             xmlSetStructuredErrorFunc(reinterpret_cast<void*>(2), collectStructured);
             xmlRegisterNodeDefault(nodeRegistered);
             xmlDeregisterNodeDefault(nodeDeregistered);
         }},
        {"blanks dropped by the host", [] { xmlKeepBlanksDefault(0); }},
        {"no error so far", [] { xmlResetLastError(); }},
    };
    for (const Setting& host : hosts) {
        SCOPED_TRACE(host.name);
        // Taken before the host's choices are applied, this is the state to return to, while
        // `before` below is the state that the module must preserve.
        const XmlSettings saved = currentSettings();
        host.apply();
        // Seen after the host's own parse: libxml2's default handler settles its context then.
        const HostView viewBefore = hostView();
        const XmlSettings before = currentSettings();
        const std::string errorBefore = lastError();

        Sandbox sandbox;
        writeDirectory(sandbox);
        useModule(sandbox.path());
        // The module's own parse errors, of a file that does not parse among them, are not
        // the host's last error.
        EXPECT_EQ(lastError(), errorBefore);

        // Compared inside EXPECT_TRUE so that describe can print the settings by name. Being an
        // EXPECT, a mismatch does not skip the restoring below.
        EXPECT_TRUE(currentSettings() == before)
            << "before: " << describe(before) << "\nafter:  " << describe(currentSettings());
        // Comes after the check of the last error, because the malformed parse in hostView records
        // an error of its own and would cover one left by the module.
        const HostView viewAfter = hostView();
        EXPECT_EQ(viewAfter.rootChildren, viewBefore.rootChildren);
        EXPECT_EQ(viewAfter.formatted, viewBefore.formatted);
        EXPECT_EQ(viewAfter.errors, viewBefore.errors);

        // Back to what the test started with, for the next host.
        xmlKeepBlanksDefault(saved.keepBlanks);
        // Has to follow xmlKeepBlanksDefault, which also switches xmlIndentTreeOutput on when it
        // is given 0.
        xmlIndentTreeOutput = saved.indentTreeOutput;
        xmlTreeIndentString = saved.treeIndentString;
        xmlSaveNoEmptyTags = saved.saveNoEmptyTags;
        xmlLineNumbersDefault(saved.lineNumbers);
        xmlPedanticParserDefault(saved.pedantic);
        xmlGetWarningsDefaultValue = saved.warnings;
        xmlSetGenericErrorFunc(saved.genericErrorContext, saved.genericError);
        xmlSetStructuredErrorFunc(saved.structuredErrorContext, saved.structuredError);
        xmlRegisterNodeDefault(saved.registerNode);
        // The restored settings are those that the hosts above change. A new host that touches
        // another one needs it put back here too, or it would leak into the next round.
        xmlDeregisterNodeDefault(saved.deregisterNode);
    }
}

}  // namespace
