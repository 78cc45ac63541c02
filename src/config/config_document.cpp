#include "config/config_document.h"

#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "config/config_names.h"
#include "config/entity_expansion.h"
#include "config/xml_errors.h"
#include "support/file_descriptor.h"

namespace {

// No network, no external entity or DTD is ever loaded (none of NOENT, DTDLOAD, DTDATTR,
// XINCLUDE is given), and libxml2's entity amplification limits stay on (no HUGE), so a
// nested entity bomb fails like any malformed file; a flat one is caught after the parse. NOBLANKS
// gives the same tree as the keep-blanks default off; passing it here makes it hold on every
// thread.
constexpr int parseOptions =
    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

XmlDocument own(xmlDoc* document) {
    return XmlDocument(document, xmlFreeDoc);
}

}  // namespace

void initialiseXmlLibrary() {
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
}

XmlDocument parseConfigFile(const std::string& path, FileStamp& stamp) {
    initialiseXmlLibrary();
    // Opened without waiting, so that a fifo planted under the name cannot block; anything
    // but a regular file is refused before the parser reads from it.
    Pellux::Util::FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    SilencedXmlErrors silenced;
    XmlDocument document = own(xmlReadFd(file.get(), path.c_str(), nullptr, parseOptions));
    if (silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    if (document == nullptr ||
        expandsBeyondLimit(document.get(), static_cast<size_t>(status.st_size))) {
        return nullptr;
    }
    stamp = stampOf(status);
    return document;
}

bool parsesAsConfigFile(const std::string& bytes) {
    initialiseXmlLibrary();
    // Read through callbacks, as a file is read, so that the parser's input limits apply
    // as they do when the file is loaded.
    struct Reader {
        const std::string& bytes;
        size_t offset = 0;
    } reader{bytes};
    auto read = [](void* context, char* buffer, int length) -> int {
        auto* source = static_cast<Reader*>(context);
        size_t count = std::min(static_cast<size_t>(length), source->bytes.size() - source->offset);
        std::memcpy(buffer, source->bytes.data() + source->offset, count);
        source->offset += count;
        return static_cast<int>(count);
    };
    SilencedXmlErrors silenced;
    XmlDocument document = own(xmlReadIO(read, nullptr, &reader, nullptr, nullptr, parseOptions));
    if (silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return document != nullptr;
}

DocumentEncoding documentEncodingOf(const xmlDoc* document) {
    if (document->encoding == nullptr) {
        return DocumentEncoding::unicode;  // saved as UTF-8
    }
    switch (xmlParseCharEncoding(reinterpret_cast<const char*>(document->encoding))) {
        case XML_CHAR_ENCODING_UTF8:
        case XML_CHAR_ENCODING_UTF16LE:
        case XML_CHAR_ENCODING_UTF16BE:
            return DocumentEncoding::unicode;
        case XML_CHAR_ENCODING_8859_1:
        case XML_CHAR_ENCODING_8859_2:
        case XML_CHAR_ENCODING_8859_3:
        case XML_CHAR_ENCODING_8859_4:
        case XML_CHAR_ENCODING_8859_5:
        case XML_CHAR_ENCODING_8859_6:
        case XML_CHAR_ENCODING_8859_7:
        case XML_CHAR_ENCODING_8859_8:
        case XML_CHAR_ENCODING_8859_9:
        case XML_CHAR_ENCODING_ASCII:
            return DocumentEncoding::asciiMarkup;
        default:
            return DocumentEncoding::other;
    }
}

XmlDocument copyDocument(const XmlDocument& document) {
    xmlDoc* copy = xmlCopyDoc(document.get(), 1);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return own(copy);
}

// The value is the attribute without a namespace, the one that xmlSetProp writes; an
// attribute of that name in a namespace is another attribute.
bool hasValue(const xmlNode* element) {
    return xmlHasNsProp(element, BAD_CAST ConfigNames::valueAttribute, nullptr) != nullptr;
}

std::optional<std::string> attributeText(const xmlNode* element, const char* name) {
    const xmlAttr* attribute = xmlHasNsProp(element, BAD_CAST name, nullptr);
    if (attribute == nullptr) {
        return std::nullopt;
    }
    // The usual attribute holds one text node: read it where it is, without a copy.
    if (attribute->type == XML_ATTRIBUTE_NODE) {
        const xmlNode* text = attribute->children;
        if (text == nullptr) {
            return std::string();
        }
        if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
            return std::string(reinterpret_cast<const char*>(text->content));
        }
    }
    // Text and entity references, or a default of the document type declaration. libxml2
    // joins the parts; when an allocation fails it may give null or leave parts out, and
    // only tells the error handler.
    SilencedXmlErrors silenced;
    XmlText text(xmlGetNoNsProp(element, BAD_CAST name));
    if (text == nullptr || silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return std::string(reinterpret_cast<const char*>(text.get()));
}

std::string valueText(const xmlNode* element) {
    return attributeText(element, ConfigNames::valueAttribute).value_or(std::string());
}

bool hasText(const xmlNode* element) {
    const xmlNode* first = element->children;
    return first != nullptr && first->type == XML_TEXT_NODE && first->content != nullptr &&
           first->content[0] != '\0';
}

std::string textContent(const xmlNode* element) {
    SilencedXmlErrors silenced;
    XmlText text(xmlNodeGetContent(element));
    if (text == nullptr || silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return reinterpret_cast<const char*>(text.get());
}
