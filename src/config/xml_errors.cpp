#include "config/xml_errors.h"

#include <libxml/globals.h>

namespace {

void discardGeneric(void*, const char*, ...) {}
void discardStructured(void*, xmlError*) {}

}  // namespace

SilencedXmlErrors::SilencedXmlErrors()
    : genericHandler_(xmlGenericError),
      genericContext_(xmlGenericErrorContext),
      structuredHandler_(xmlStructuredError),
      structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(nullptr, discardStructured);
}

SilencedXmlErrors::~SilencedXmlErrors() {
    xmlSetGenericErrorFunc(genericContext_, genericHandler_);
    xmlSetStructuredErrorFunc(structuredContext_, structuredHandler_);
}
