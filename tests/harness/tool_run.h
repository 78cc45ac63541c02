// The command-line tool run as its users run it: a real process with its own standard streams.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/child_process.h"

namespace vemra_test {

// The tool under test, as the build gives it.
const std::string& toolPath();
// The bundled example configuration directory.
const std::string& examplesDirectory();

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Empty: the test's own working directory.
    std::string workingDirectory;
    // Variables set (or, with an empty value, removed) for the tool.
    std::vector<std::pair<std::string, std::string>> environment;
    bool unprivileged = false;
    // What the tool reads on its standard input (which is empty otherwise).
    std::string input;
    // The tool starts with its standard output closed (run as "vemra-config ... >&-").
    bool closedOutput = false;
};

// Runs the tool with `arguments` and collects what it prints and its exit status (128 +
// signal when a signal ended it). A tool that blocks is ended by SIGALRM after a minute, so a
// hang fails the test instead of stopping the whole run.
ToolRun runTool(std::vector<std::string> arguments, const RunOptions& options = {});

// A tool started in the background, for commands that run until they are stopped. Its
// standard output is a pipe that the test reads; its standard error is collected at the end.
class RunningTool {
  public:
    // Runs the tool with `arguments`; with a `launcher` (strace and its options, say), the
    // launcher runs the tool, given after its own arguments.
    explicit RunningTool(std::vector<std::string> arguments,
                         std::vector<std::string> launcher = {});
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;
    ~RunningTool();

    // The tool's process (with a launcher, the launcher's child; -1 while it has none).
    pid_t pid() const;
    // Waits until the tool sleeps in poll or ppoll (it then watches all it will watch; no
    // other call it makes counts, nor a launcher's own short-lived children); false when it
    // ended first or did not get there within a minute.
    bool waitUntilWaiting();
    // The next line of the standard output without its newline; false at the end of the
    // output or when none came within `timeoutMs`.
    bool readLine(std::string& line, int timeoutMs = 20000);
    // Closes the test's end of the standard output pipe, as a reader that has gone.
    void closeOutput();
    // Signals the tool itself.
    void signal(int number);
    // Waits for the tool to end; its exit status, or 128 + signal. The standard error so far
    // goes to `err`.
    int wait(std::string* err = nullptr);

  private:
    std::unique_ptr<ChildProcess> child_;
    bool launched_ = false;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
};

}  // namespace vemra_test
