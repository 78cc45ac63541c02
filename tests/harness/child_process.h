// Real child processes for tests of behaviour across processes.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vemra_test {

// Forks a child that runs `body` and exits with its result (0..255). An exception or a
// failed gtest expectation in the child does not reach the parent: only the exit status.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps the child when it was not waited for.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits for the child; its exit status, or 128 + signal number when a signal ended it.
    int wait();
    void kill(int signal);

  private:
    pid_t pid_ = -1;
};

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
