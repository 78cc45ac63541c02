// The tool's words for a failure of the library: the reason its report gives, or its status
// when it reported nothing, and the exit status that scripts rely on.
#pragma once

#include <string>

#include "tool_failure.h"
#include "vemra_config.hpp"

namespace vemra_tool {

// "the library failed with CFG_FAILED": what the tool says of a failure without a report.
std::string describeStatus(const vemra::Error& error);

// The one line for `error`: the reason of the library's report, or describeStatus without one.
std::string failureText(const vemra::Error& error);

// Ends the tool with `exitStatus`: `context`, then the reason of the library's report (or
// "the library gave no reason"); the whole report goes with it, for --verbose.
[[noreturn]] void failWithReport(const vemra::Error& error, int exitStatus,
                                 const std::string& context);

// Ends the tool with `exitStatus` and failureText(error), and the report for --verbose.
[[noreturn]] void failWith(const vemra::Error& error, int exitStatus = exitFailure);

}  // namespace vemra_tool
