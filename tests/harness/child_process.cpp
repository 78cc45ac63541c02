/*
 * Runs forked children and programs for the tests and collects how they ended. The state that ties
 * it together is pid_: a positive value means a child still to be reaped, and a wait that sees its
 * end sets it to -1, after which kill and further waits have no effect. The checking and program
 * forms wrap their work in a function for the forking constructor, so the child's side runs inside
 * that constructor and leaves by _exit or exec. A program's output and a Signal's byte come back
 * through pipes.
 */
#include "harness/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

namespace vemra_test {

namespace {

// The status of a child that ended, as wait() gives it.
int endStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // In a line such as "VmRSS:   1234 kB" the number follows the 6 characters of the
            // label; atol skips the blanks and stops at the unit, giving 1234.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    // A failed fork leaves -1 here, so the waits return -1 and the destructor has nothing to kill.
    pid_ = fork();
    if (pid_ == 0) {
        int status = 255;
        try {
            status = body();
        } catch (...) {
            status = 254;
        }
        // _exit does not flush stdio buffers, so what the body printed could be lost without this.
        std::fflush(stdout);
        _exit(status);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), peakResidentKb_(other.peakResidentKb_) {
    // Two objects holding one pid would both kill and reap it, and the second could hit an
    // unrelated process that has been given the number since.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        pid_ = other.pid_;
        peakResidentKb_ = other.peakResidentKb_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

ChildProcess ChildProcess::checking(const std::function<void()>& checks) {
    return ChildProcess([&checks] {
        // The child starts with a copy of the parent's test result, earlier failures included, so
        // only an increase counts: 2 failed parts before and 3 after give exit status 1, 2 and 2
        // give 0.
        const int failedBefore = failedPartCount();
        try {
            checks();
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "exception in the child: " << failure.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in the child";
        }
        return failedPartCount() > failedBefore ? 1 : 0;
    });
}

ChildProcess ChildProcess::program(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment, int output,
                                   bool errorsToOutput) {
    return ChildProcess([&] {
        for (const std::string& entry : environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        if (output >= 0) {
            // The copy that dup2 makes lacks the close-on-exec flag, so it stays open in the
            // program even when `output` itself is closed by exec.
            dup2(output, STDOUT_FILENO);
            if (errorsToOutput) {
                dup2(output, STDERR_FILENO);
            }
        } else {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> arguments;
        for (const std::string& argument : argv) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
        return 127;
    });
}

int ChildProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return ended < 0 ? -1 : endStatus(status);
}

int ChildProcess::wait(std::chrono::milliseconds limit, long residentLimitKb) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Asked before the limits are looked at, so that a child that has already ended gives its
        // own status even when the time is up.
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            return endStatus(status);
        }
        if (ended < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (residentLimitKb > 0) {
            peakResidentKb_ = std::max(peakResidentKb_, residentKb(pid_));
            if (peakResidentKb_ > residentLimitKb) {
                kill(SIGKILL);
                wait();
                return childOverMemory;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(SIGKILL);
            wait();
            return childTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::nextState() {
    int status = 0;
    if (pid_ <= 0) {
        return status;
    }
    pid_t changed;
    while ((changed = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // A stop keeps the pid, so that the caller can resume the child and ask again.
    if (changed < 0 || !WIFSTOPPED(status)) {
        pid_ = -1;
    }
    return status;
}

void ChildProcess::kill(int signal) {
    // The system's kill would take -1 as every process the user may signal, and 0 as the whole
    // process group.
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

ProgramOutput::ProgramOutput(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment, bool errorsToOutput) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    program_ = std::make_unique<ChildProcess>(
        ChildProcess::program(argv, environment, ends[1], errorsToOutput));
    // While the parent held this end open too, reading would never come to the end of the output.
    close(ends[1]);
    lines_ = fdopen(ends[0], "r");
}

ProgramOutput::~ProgramOutput() {
    if (lines_ != nullptr) {
        fclose(lines_);
    }
}

std::string ProgramOutput::nextLine() {
    char line[4096];
    return lines_ != nullptr && fgets(line, sizeof line, lines_) != nullptr ? std::string(line)
                                                                            : "(end)";
}

int ProgramOutput::wait() {
    return program_ ? program_->wait() : -1;
}

void skipInChild(const std::string& why) {
    std::printf("[child] skipped: %s\n", why.c_str());
    std::fflush(stdout);
    _exit(childSkipped);
}

int failedPartCount() {
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int part = 0; part < result->total_part_count(); ++part) {
        failed += result->GetTestPartResult(part).failed() ? 1 : 0;
    }
    return failed;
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
    // A timeout (0) and an interrupted poll (-1) both count as not notified. A byte written before
    // this call waits in the pipe, so an early notify is not lost.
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
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace vemra_test
