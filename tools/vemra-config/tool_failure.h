// A failure that ends the tool: one line for the standard error stream, an exit status, and
// the library's own report text when the library gave one.
#pragma once

#include <stdexcept>
#include <string>

namespace vemra_tool {

// The exit statuses that scripts can rely on; the tool's help, its manual page and the
// documentation list them in these words.
constexpr int exitSuccess = 0;
constexpr int exitNotFound = 1;  // a key, a configuration file or the directory is missing
constexpr int exitUsage = 2;     // the command line, a key, a value or a dump is refused
constexpr int exitFailure = 3;   // anything else: a file that cannot be read or written, ...

class ToolFailure : public std::runtime_error {
  public:
    // `message` is the line without the tool's name in front; `report` the library's report
    // text behind it, printed with --verbose.
    ToolFailure(int exitStatus, const std::string& message, std::string report = {})
        : std::runtime_error(message), exitStatus_(exitStatus), report_(std::move(report)) {}

    int exitStatus() const { return exitStatus_; }
    const std::string& report() const { return report_; }

  private:
    int exitStatus_;
    std::string report_;
};

}  // namespace vemra_tool
