// Real child processes for tests of behaviour across processes: the one way the tests run a
// child, whether it runs a function of the test, a function whose expectations count, or a
// program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vemra_test {

// The exit status with which a child says that the test cannot run here (see skipInChild).
constexpr int childSkipped = 77;
// ChildProcess::wait's result for a child that outlived its time and was killed.
constexpr int childTimedOut = -1;
// ChildProcess::wait's result for a child whose resident memory outgrew its limit; it was
// killed.
constexpr int childOverMemory = -2;

// Forks a child that runs `body` and exits with its result (0..255). An exception or a
// failed gtest expectation in the child does not reach the parent: only the exit status.
// Standard output and error are flushed before the fork, so that nothing is printed twice.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps the child when it was not waited for.
    ~ChildProcess();

    // A child whose gtest expectations count: it exits 0 when none failed in it and 1 when one
    // did (the child prints each failure as gtest does); an exception is a failure. A fatal
    // assertion ends `checks`, not the child.
    static ChildProcess checking(const std::function<void()>& checks);
    // The program `argv` (looked up in PATH), with `environment` (NAME=value entries) added.
    // Its standard output (and with `errorsToOutput` its standard error too) goes to the
    // descriptor `output`; with -1, its output and errors are discarded. It exits 127 when it
    // cannot be run.
    static ChildProcess program(const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment = {}, int output = -1,
                                bool errorsToOutput = false);

    pid_t pid() const { return pid_; }
    // Waits for the child; its exit status, or 128 + signal number when a signal ended it.
    int wait();
    // The same, for at most `limit`, and with `residentLimitKb` > 0 also watching its resident
    // memory: past either the child is killed, and the result is childTimedOut or
    // childOverMemory.
    int wait(std::chrono::milliseconds limit, long residentLimitKb = 0);
    // Waits for the child's next change of state, as waitpid does: a stop of a traced child,
    // or its end (after which it counts as waited for); the raw status.
    int nextState();
    // The largest resident size wait(limit, residentLimitKb) saw, in kilobytes.
    long peakResidentKb() const { return peakResidentKb_; }
    void kill(int signal);

  private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    long peakResidentKb_ = 0;
};

// A program (see ChildProcess::program) whose standard output, and with `errorsToOutput` its
// standard error, the test reads line by line.
class ProgramOutput {
  public:
    explicit ProgramOutput(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment = {},
                           bool errorsToOutput = false);
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;
    ~ProgramOutput();

    // The next line with its newline, or "(end)" once the output ended.
    std::string nextLine();
    // Waits for the program; its status as ChildProcess::wait gives it.
    int wait();

  private:
    std::unique_ptr<ChildProcess> program_;
    FILE* lines_ = nullptr;
};

// Ends a child run by ChildProcess::checking with childSkipped.
[[noreturn]] void skipInChild(const std::string& why);

// The number of failed parts (expectations, assertions) of the running test so far.
int failedPartCount();

// A pipe for a child to tell its parent that it reached a point ("the lock is held").
class Signal {
  public:
    Signal();
    ~Signal();
    void notify();
    // Waits up to `timeoutMs` for notify(); true when it came.
    bool waitFor(int timeoutMs = 10000);

  private:
    int fds_[2];
};

// In a child running as root: become the unprivileged user "nobody" (uid and gid 65534).
// Returns false when that fails.
bool dropPrivileges();

}  // namespace vemra_test
