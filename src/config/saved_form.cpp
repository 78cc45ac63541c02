#include "config/saved_form.h"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/xmlsave.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "config/xml_document.h"
#include "config/document_parse.h"
#include "config/document_encoding.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"

namespace {

// Indentation is a per-thread setting of libxml2; a save indents whichever thread it runs on
// and leaves the thread's setting as it found it.
class IndentedOutput {
  public:
    IndentedOutput() : previous_(xmlIndentTreeOutput) { xmlIndentTreeOutput = 1; }
    ~IndentedOutput() { xmlIndentTreeOutput = previous_; }
    IndentedOutput(const IndentedOutput&) = delete;
    IndentedOutput& operator=(const IndentedOutput&) = delete;

  private:
    int previous_;
};

int appendToString(void* context, const char* buffer, int length) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
        return length;
    } catch (...) {
        return -1;
    }
}

// One white-space character as `bytes`, the saved form of `document`, encodes it: its last
// character, the newline that ends every formatted save, as wide as a character of the
// document's encoding is.
std::string blankOf(const xmlDoc* document, const std::string& bytes) {
    size_t width = 1;
    if (document->encoding != nullptr) {
        switch (xmlParseCharEncoding(reinterpret_cast<const char*>(document->encoding))) {
            case XML_CHAR_ENCODING_UTF16LE:
            case XML_CHAR_ENCODING_UTF16BE:
                width = 2;
                break;
            case XML_CHAR_ENCODING_UCS4LE:
            case XML_CHAR_ENCODING_UCS4BE:
                width = 4;
                break;
            default:
                break;
        }
    }
    return bytes.size() >= width ? bytes.substr(bytes.size() - width) : std::string();
}

}  // namespace

std::string serialiseDocument(xmlDoc* document) {
    const char* encoding = reinterpret_cast<const char*>(document->encoding);
    xmlCharEncodingHandler* encoder = nullptr;
    if (encoding != nullptr) {
        encoder = xmlFindCharEncodingHandler(encoding);
        if (encoder == nullptr) {
            throw std::runtime_error(std::string("No converter for the encoding ") + encoding);
        }
    }
    std::string bytes;
    SilencedXmlErrors silenced;
    // xmlSaveFormatFileTo writes what xmlSaveFormatFile writes, into any output buffer; it
    // takes the buffer over and closes it.
    xmlOutputBuffer* output = xmlOutputBufferCreateIO(appendToString, nullptr, &bytes, encoder);
    if (output == nullptr) {
        throw std::bad_alloc();
    }
    IndentedOutput indented;
    if (xmlSaveFormatFileTo(output, document, encoding, 1) < 0) {
        throw std::runtime_error("The document cannot be serialised");
    }
    // The serialiser passes over a node it lacks the memory for (a declaration of the
    // document type, say) and still reports success: the bytes would save a file that no
    // longer parses.
    if (silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return bytes;
}

SavedForm savedFormOf(const StoredFile& file, const XmlDocument& document) {
    try {
        SavedForm form;
        form.bytes = serialiseDocument(document.get());
        if (documentEncodingOf(document.get()) == DocumentEncoding::other &&
            !parsesAsConfigFile(form.bytes)) {
            file.cached->drop();
            throw DAXO::IOException(
                storeOrigin(OriginLine::fileNotSaved),
                "Failed to save configuration file: " + file.path + ": its encoding " +
                    reinterpret_cast<const char*>(document->encoding) + " cannot be read back");
        }
        // The serialiser writes a content model with more blanks than it may have been read
        // with: a document type declaration near the limit of what a file may hold
        // (document_parse.h) could grow past it, and the file would no longer be read.
        if (document->intSubset != nullptr && !parsesAsConfigFile(form.bytes)) {
            file.cached->drop();
            throw DAXO::IOException(
                storeOrigin(OriginLine::fileNotSaved),
                "Failed to save configuration file: " + file.path + ": it would not be read back");
        }
        form.blank = blankOf(document.get(), form.bytes);
        return form;
    } catch (const std::system_error& failure) {
        file.cached->drop();
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotSaved),
            "Failed to save configuration file: " + file.path + ": " + failure.code().message());
    }
}
