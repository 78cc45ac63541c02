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
    if (xmlError* last = xmlGetLastError(); last != nullptr) {
        xmlCopyError(last, &lastError_);
    }
}

SilencedXmlErrors::~SilencedXmlErrors() {
    xmlSetGenericErrorFunc(genericContext_, genericHandler_);
    xmlSetStructuredErrorFunc(structuredContext_, structuredHandler_);
    // Every error libxml2 raises becomes the thread's last error, which the host may read.
    xmlResetLastError();
    if (lastError_.code != XML_ERR_OK) {
        xmlCopyError(&lastError_, &xmlLastError);
    }
    xmlResetError(&lastError_);
}
