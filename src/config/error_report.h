// Where a module reports its failures to the host.
#pragma once

#include "vemra_config.h"

// The host's report function as create received it (without a context), or as
// createWithContext received it (with the host's context and the failure's status), or none.
// Iterators and watches keep a copy, so that they report as their module does after it is gone.
class ErrorReport {
  public:
    ErrorReport() = default;
    // A report function of create; null reports nothing.
    ErrorReport(ErrorReportFunction function) : function_(function) {}  // NOLINT: implicit
    // A report function of createWithContext; null reports nothing. `context` stays the host's.
    ErrorReport(ContextReportFunction function, void* context)
        : contextFunction_(function), context_(context) {}

    // True when nothing is reported: no text need be built.
    bool empty() const { return function_ == nullptr && contextFunction_ == nullptr; }

    // Calls the host's function once with `message`, which lives only for the call. Whatever
    // the host's function throws is its own and propagates.
    void operator()(ConfigStatus status, const char* message) const {
        if (contextFunction_ != nullptr) {
            contextFunction_(context_, status, message);
        } else if (function_ != nullptr) {
            function_(message);
        }
    }

  private:
    ErrorReportFunction function_ = nullptr;
    ContextReportFunction contextFunction_ = nullptr;
    void* context_ = nullptr;
};
