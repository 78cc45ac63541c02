#include "harness/child_process.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vemra_test {

ChildProcess::ChildProcess(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
        int status = 255;
        try {
            status = body();
        } catch (...) {
            status = 254;
        }
        _exit(status);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int ChildProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

Signal::Signal() {
    if (pipe(fds_) != 0) {
        std::abort();
    }
}

Signal::~Signal() {
    close(fds_[0]);
    close(fds_[1]);
}

void Signal::notify() {
    char byte = 1;
    (void)!write(fds_[1], &byte, 1);
}

bool Signal::waitFor(int timeoutMs) {
    pollfd readable{fds_[0], POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) != 1) {
        return false;
    }
    char byte;
    return read(fds_[0], &byte, 1) == 1;
}

bool dropPrivileges() {
    if (geteuid() != 0) {
        return true;
    }
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace vemra_test
