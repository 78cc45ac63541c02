// A failure that ends the tool: one line for the standard error stream and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace vemra_tool {

// The exit statuses that scripts can rely on.
constexpr int exitSuccess = 0;
constexpr int exitNotFound = 1;  // a key, a configuration file or the directory is missing
constexpr int exitUsage = 2;     // the command line is wrong
constexpr int exitFailure = 3;   // anything else

class ToolFailure : public std::runtime_error {
  public:
    // `message` is the line without the tool's name in front.
    ToolFailure(int exitStatus, const std::string& message)
        : std::runtime_error(message), exitStatus_(exitStatus) {}

    int exitStatus() const { return exitStatus_; }

  private:
    int exitStatus_;
};

}  // namespace vemra_tool
