#include "interface/translate_exception.h"

#include <cstdio>
#include <exception>
#include <string>

#include "support/exception.h"

namespace {

constexpr char unitName[] = "DLLInterface";
constexpr char unitRevision[] = "$Revision: 1.2 $";

// Builds and delivers the report. When memory is short, a shortened message built on the
// stack is delivered instead, so that reporting never fails itself.
void deliver(const ErrorReport& report, ConfigStatus status, int line, const char* prefix,
             const char* description) noexcept {
    try {
        std::string message = std::string(unitName) + " " + unitRevision + " " +
                              std::to_string(line) + ": " + prefix + description;
        report(status, message.c_str());
    } catch (const std::bad_alloc&) {
        char message[512];
        std::snprintf(message, sizeof message, "%s %s %d: %s%s", unitName, unitRevision, line,
                      prefix, description);
        try {
            report(status, message);
        } catch (...) {
        }
    } catch (...) {
        // The host's report function threw: nothing more can be done for it.
    }
}

}  // namespace

ConfigStatus translateException(const ErrorReport& report) noexcept {
    try {
        throw;
    } catch (const DAXO::NotFoundException&) {
        return CFG_NOT_FOUND;
    } catch (const DAXO::PermissionException& failure) {
        if (!report.empty()) {
            deliver(report, CFG_ACCESS_DENIED, 56, "Could not access element: ", failure.what());
        }
        return CFG_ACCESS_DENIED;
    } catch (const DAXO::ArgumentException& failure) {
        if (!report.empty()) {
            deliver(report, CFG_INVALID_ARGUMENT, 63, "Error with arguments: ", failure.what());
        }
        return CFG_INVALID_ARGUMENT;
    } catch (const std::exception& failure) {
        if (!report.empty()) {
            deliver(report, CFG_FAILED, 70, "", failure.what());
        }
        return CFG_FAILED;
    } catch (...) {
        if (!report.empty()) {
            deliver(report, CFG_FAILED, 77, "", "An unknown error has occured");
        }
        return CFG_FAILED;
    }
}
