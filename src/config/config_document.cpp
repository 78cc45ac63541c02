#include "config/config_document.h"

#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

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

// The parser's source: a configuration file's descriptor, and the error that ended the
// reading, so that a failed read is not taken for a malformed file.
struct FileReader {
    int descriptor;
    int error = 0;
};

int readFromFile(void* context, char* buffer, int length) {
    auto* reader = static_cast<FileReader*>(context);
    for (;;) {
        const ssize_t count = read(reader->descriptor, buffer, static_cast<size_t>(length));
        if (count >= 0) {
            return static_cast<int>(count);
        }
        if (errno != EINTR) {
            reader->error = errno;
            return -1;
        }
    }
}

// Whether the parser ran out of memory: it goes on to report what it then took for the end
// of the document, so only the error as it is raised tells.
void noteOutOfMemory(void* context, xmlError* error) {
    if (error != nullptr && error->code == XML_ERR_NO_MEMORY) {
        *static_cast<bool*>(context) = true;
    }
}

struct ParserContextRelease {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Null when the content is not well-formed. Throws ConfigFileReadError when reading failed
// and std::bad_alloc when the parser ran out of memory: neither says anything of the content.
XmlDocument readDocument(FileReader& reader, const std::string& path) {
    std::unique_ptr<xmlParserCtxt, ParserContextRelease> context(xmlNewParserCtxt());
    if (context == nullptr) {
        throw std::bad_alloc();
    }
    SilencedXmlErrors silenced;
    bool outOfMemory = false;
    xmlSetStructuredErrorFunc(&outOfMemory, noteOutOfMemory);
    XmlDocument document = own(xmlCtxtReadIO(context.get(), readFromFile, nullptr, &reader,
                                             path.c_str(), nullptr, parseOptions));
    if (reader.error != 0) {
        throw ConfigFileReadError(reader.error);
    }
    if (outOfMemory) {
        throw std::bad_alloc();
    }
    return document;
}

}  // namespace

void initialiseXmlLibrary() {
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
}

ConfigFileReadError::ConfigFileReadError(int error)
    : std::runtime_error(error == 0 ? std::string("Not a regular file")
                                    : std::generic_category().message(error)),
      error_(error) {}

XmlDocument parseConfigFile(const std::string& path, FileStamp& stamp) {
    initialiseXmlLibrary();
    // Opened without waiting, so that a fifo planted under the name cannot block; anything
    // but a regular file is refused before the parser reads from it.
    Pellux::Util::FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
        throw ConfigFileReadError(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw ConfigFileReadError(0);
    }
    FileReader reader{file.get()};
    XmlDocument document = readDocument(reader, path);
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

bool hasValue(const xmlNode* element) {
    return xmlHasProp(element, BAD_CAST ConfigNames::valueAttribute) != nullptr;
}

std::string valueText(const xmlNode* element) {
    // The usual attribute holds one text node: read it where it is, without a copy.
    const xmlAttr* attribute = xmlHasProp(element, BAD_CAST ConfigNames::valueAttribute);
    if (attribute != nullptr && attribute->type == XML_ATTRIBUTE_NODE) {
        const xmlNode* text = attribute->children;
        if (text == nullptr) {
            return {};
        }
        if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
            return reinterpret_cast<const char*>(text->content);
        }
    }
    XmlText text(xmlGetProp(element, BAD_CAST ConfigNames::valueAttribute));
    if (text == nullptr) {
        if (hasValue(element)) {
            throw std::bad_alloc();
        }
        return {};
    }
    return reinterpret_cast<const char*>(text.get());
}

bool hasText(const xmlNode* element) {
    const xmlNode* first = element->children;
    return first != nullptr && first->type == XML_TEXT_NODE && first->content != nullptr &&
           first->content[0] != '\0';
}

std::string textContent(const xmlNode* element) {
    XmlText text(xmlNodeGetContent(element));
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    return reinterpret_cast<const char*>(text.get());
}
