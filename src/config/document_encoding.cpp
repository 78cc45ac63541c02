/*
 * Sorts the encoding a document declares into the kinds a save tells apart, reading the document
 * without changing it.
 */
#include "config/document_encoding.h"

#include <libxml/encoding.h>

DocumentEncoding documentEncodingOf(const xmlDoc* document) {
    if (document->encoding == nullptr) {
        return DocumentEncoding::unicode;  // saved as UTF-8
    }
    // The name is matched without regard to case, so "utf-8" and "UTF-8" give the same kind.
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
        // Also takes names libxml2 has no constant for, such as windows-1252, even where their
        // markup is ASCII: savedFormOf then parses the saved bytes back before anything is
        // written.
        default:
            return DocumentEncoding::other;
    }
}
