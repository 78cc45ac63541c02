// How the module holds libxml2's documents and texts, and libxml2's initialisation.
#pragma once

#include <libxml/globals.h>
#include <libxml/tree.h>

#include <memory>

// A text that libxml2 allocated (xmlGetProp, xmlNodeGetContent), released with xmlFree.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

// A parsed configuration document. Shared: the module's cache holds it, and so does every
// child iterator over it, which keeps its nodes alive after the cache has moved on.
using XmlDocument = std::shared_ptr<xmlDoc>;

// Takes ownership of a document libxml2 gave (null stays null); the last holder frees it with
// xmlFreeDoc. Throws std::bad_alloc, having freed the document, when the holder cannot be made.
inline XmlDocument ownedDocument(xmlDoc* document) {
    return XmlDocument(document, xmlFreeDoc);
}

// Initialises libxml2 once per process, whichever thread comes first.
void initialiseXmlLibrary();
