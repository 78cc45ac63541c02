/*
 * Turns an error of the library into a ToolFailure, choosing the words by whether the error
 * carries a report.
 */
#include "library_failure.h"

namespace vemra_tool {

std::string describeStatus(const vemra::Error& error) {
    return "the library failed with " + error.statusName();
}

std::string failureText(const vemra::Error& error) {
    return error.report().empty() ? describeStatus(error) : error.reason();
}

void failWithReport(const vemra::Error& error, int exitStatus, const std::string& context) {
    // The reason is taken only from an error with a report; the context still says what was being
    // done.
    const std::string reason =
        error.report().empty() ? std::string("the library gave no reason") : error.reason();
    throw ToolFailure(exitStatus, context + reason, error.report());
}

void failWith(const vemra::Error& error, int exitStatus) {
    throw ToolFailure(exitStatus, failureText(error), error.report());
}

}  // namespace vemra_tool
