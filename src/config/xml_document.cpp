/*
 * Runs libxml2's parser initialisation once, even when threads race to it.
 */
#include "config/xml_document.h"

#include <libxml/parser.h>

#include <mutex>

void initialiseXmlLibrary() {
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
}
