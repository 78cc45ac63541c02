// Configuration documents: parsing a configuration file, the cached form, and the accessors
// of setting elements.
#pragma once

#include <libxml/globals.h>
#include <libxml/tree.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "config/file_stamp.h"

// A text that libxml2 allocated (xmlGetProp, xmlNodeGetContent), released with xmlFree.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

// A parsed configuration document. Shared: the module's cache holds it, and so does every
// child iterator over it, which keeps its nodes alive after the cache has moved on.
using XmlDocument = std::shared_ptr<xmlDoc>;

// Initialises libxml2 once per process, whichever thread comes first.
void initialiseXmlLibrary();

// A configuration file that cannot be read for another reason than its content. error() is
// the system's error number, or 0 for a file that is not a regular file.
class ConfigFileReadError : public std::runtime_error {
  public:
    explicit ConfigFileReadError(int error);
    int error() const noexcept { return error_; }

  private:
    int error_;
};

// Parses the configuration file at `path`: no network, no external entities or DTDs, blank
// text between elements dropped. Gives null when the file is not well-formed or its entities
// expand beyond reason; otherwise the document, which remembers `path` as its URL, and in
// `stamp` the stamp of exactly the file that was parsed. Throws ConfigFileReadError when the
// file cannot be opened, its status or content cannot be read, or it is not a regular file (a
// fifo never blocks the caller), and std::bad_alloc when the parser runs out of memory.
XmlDocument parseConfigFile(const std::string& path, FileStamp& stamp);

// Parses a serialised document exactly as a configuration file would be parsed; true when
// it parses.
bool parsesAsConfigFile(const std::string& bytes);

// What a document's encoding lets a save write. Unicode: any text and any name, as they are.
// Markup in ASCII: every markup character is its ASCII byte, so the saved form reads back,
// though a name the encoding lacks cannot be written (a character reference is no name).
// Other encodings (UTF-7, ISO-2022-KR, ...) may encode the markup itself.
enum class DocumentEncoding { unicode, asciiMarkup, other };
DocumentEncoding documentEncodingOf(const xmlDoc* document);

// A deep copy of `document` (same URL, encoding and declaration). Throws std::bad_alloc.
XmlDocument copyDocument(const XmlDocument& document);

// True when the element carries a "value" attribute.
bool hasValue(const xmlNode* element);
// The UTF-8 text of the element's "value" attribute; call only when hasValue holds.
std::string valueText(const xmlNode* element);
// True when the element's first child is a text node with content.
bool hasText(const xmlNode* element);
// The whole text content of the element (all its descendants' text run together), UTF-8.
std::string textContent(const xmlNode* element);
