#include "config/xml_errors.h"

#include <libxml/globals.h>

namespace {

void discardGeneric(void*, const char*, ...) {}

}  // namespace

void SilencedXmlErrors::discardStructured(void* context, xmlError* error) {
    if (error != nullptr && error->code == XML_ERR_NO_MEMORY) {
        static_cast<SilencedXmlErrors*>(context)->ranOutOfMemory_ = true;
    }
}

SilencedXmlErrors::SilencedXmlErrors()
    : genericHandler_(xmlGenericError),
      genericContext_(xmlGenericErrorContext),
      structuredHandler_(xmlStructuredError),
      structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(this, discardStructured);
}

SilencedXmlErrors::~SilencedXmlErrors() {
    xmlSetGenericErrorFunc(genericContext_, genericHandler_);
    xmlSetStructuredErrorFunc(structuredContext_, structuredHandler_);
}
