// Keeping libxml2's diagnostics off the host's standard error stream.
#pragma once

#include <libxml/xmlerror.h>

#include <string>

// While it lives, libxml2's error handlers of the calling thread discard what they are given;
// the thread's own handlers, and its last error (xmlGetLastError), come back at its end. The
// module reports its failures itself.
class SilencedXmlErrors {
  public:
    SilencedXmlErrors();
    SilencedXmlErrors(const SilencedXmlErrors&) = delete;
    SilencedXmlErrors& operator=(const SilencedXmlErrors&) = delete;
    ~SilencedXmlErrors();

    // True when libxml2 told of an allocation that failed. Its parser then stops where it
    // is and may still give a document, without the rest of the file.
    bool ranOutOfMemory() const { return ranOutOfMemory_; }
    // The first error libxml2 raised meanwhile, for a person to read: "line L, column C: "
    // and the parser's message; empty when there was none.
    const std::string& firstError() const { return firstError_; }

  private:
    static void discardStructured(void* context, xmlError* error);

    bool ranOutOfMemory_ = false;
    std::string firstError_;
    xmlError lastError_ = {};
    xmlGenericErrorFunc genericHandler_;
    void* genericContext_;
    xmlStructuredErrorFunc structuredHandler_;
    void* structuredContext_;
};
