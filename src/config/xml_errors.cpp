/*
 * Swaps libxml2's generic and structured error handlers for quiet ones while a SilencedXmlErrors
 * lives, and puts the earlier ones back at its end. The structured handler receives the object as
 * its context and records an allocation failure and the first real error in it. Nested objects
 * must end in reverse order, since each restores what it found.
 */
#include "config/xml_errors.h"

#include <libxml/globals.h>

namespace {

void discardGeneric(void*, const char*, ...) {}

}  // namespace

void SilencedXmlErrors::discardStructured(void* context, xmlError* error) {
    auto* silenced = static_cast<SilencedXmlErrors*>(context);
    if (error == nullptr) {
        return;
    }
    // Kept apart from firstError_, so running out of memory sets the flag but leaves no
    // description.
    if (error->code == XML_ERR_NO_MEMORY) {
        silenced->ranOutOfMemory_ = true;
        return;
    }
    // Warnings are below XML_ERR_ERROR and are skipped; later errors are often consequences of the
    // first.
    if (!silenced->firstError_.empty() || error->level < XML_ERR_ERROR) {
        return;
    }
    try {
        std::string message = error->message != nullptr ? error->message : "malformed";
        // libxml2 ends its messages in a line break.
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        // For an HTML-free parse error, libxml2 keeps the column in int2.
        silenced->firstError_ = "line " + std::to_string(error->line) + ", column " +
                                std::to_string(error->int2) + ": " + message;
    } catch (...) {
        // Called from inside libxml2: the description is only lost.
    }
}

SilencedXmlErrors::SilencedXmlErrors()
    : genericHandler_(xmlGenericError),
      genericContext_(xmlGenericErrorContext),
      structuredHandler_(xmlStructuredError),
      structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(this, discardStructured);
    // Copied, because errors raised meanwhile overwrite the thread's last error.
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
    // Frees the strings that xmlCopyError duplicated into the member.
    xmlResetError(&lastError_);
}
