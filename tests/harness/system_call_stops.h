// A child process held at the entry of a chosen system call, as a debugger holds it (ptrace),
// so that a test can change the world at exactly that moment (swap a file, make a lock file)
// and then let the call run. The child is a ChildProcess: it is never reaped here, so that
// ChildProcess::wait still gives its status.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vemra_test {

// One system call at its entry: its number and arguments.
struct SystemCallEntry {
    unsigned long long number = 0;
    unsigned long long arguments[6] = {};
};

class SystemCallStops {
  public:
    // Takes hold of `pid` (a child of this process, which must not be in a system call that
    // the test wants to see yet) and stops it. attached() is false where ptrace is refused.
    explicit SystemCallStops(pid_t pid) : pid_(pid) {
        attached_ = ptrace(PTRACE_SEIZE, pid_, nullptr,
                           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0 &&
                    ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0 && nextStop();
    }
    SystemCallStops(const SystemCallStops&) = delete;
    SystemCallStops& operator=(const SystemCallStops&) = delete;
    ~SystemCallStops() { detach(); }

    bool attached() const { return attached_; }

    // Lets the child run until it enters a system call for which `wanted` is true, and holds
    // it there: true; false when the child ended first (or is not held).
    bool runToEntry(const std::function<bool(const SystemCallEntry&)>& wanted) {
        while (attached_) {
            if (!resume() || !nextStop()) {
                return false;
            }
            __ptrace_syscall_info info{};
            if (!atSystemCall_ ||
                ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info),
                       &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY) {
                continue;
            }
            SystemCallEntry entry;
            entry.number = info.entry.nr;
            for (int index = 0; index < 6; ++index) {
                entry.arguments[index] = info.entry.args[index];
            }
            if (wanted(entry)) {
                return true;
            }
        }
        return false;
    }

    // With the child held at a call's entry: runs the call and gives its result (-errno for
    // a failure), holding the child again right after it. `ended` is set when the child ended
    // instead.
    long long runToExit(bool& ended) {
        ended = true;
        while (attached_ && resume() && nextStop()) {
            __ptrace_syscall_info info{};
            if (atSystemCall_ &&
                ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) >
                    0 &&
                info.op == PTRACE_SYSCALL_INFO_EXIT) {
                ended = false;
                return info.exit.rval;
            }
        }
        return 0;
    }

    // Lets the child go on untraced.
    void detach() {
        if (attached_) {
            ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(pendingSignal_));
            attached_ = false;
        }
    }

    // The NUL-terminated text at `address` in the child.
    std::string textAt(unsigned long long address) const {
        std::string text;
        char buffer[256];
        for (size_t offset = 0; offset < 16 * sizeof buffer; offset += sizeof buffer) {
            iovec local{buffer, sizeof buffer};
            iovec remote{reinterpret_cast<void*>(address + offset), sizeof buffer};
            const ssize_t count = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (count <= 0) {
                break;
            }
            const std::string piece(buffer, static_cast<size_t>(count));
            const size_t end = piece.find('\0');
            text += piece.substr(0, end);
            if (end != std::string::npos) {
                break;
            }
        }
        return text;
    }

    // The path of the child's descriptor `descriptor`, as /proc gives it.
    std::string pathOf(unsigned long long descriptor) const {
        char target[4096];
        const std::string link =
            "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(descriptor);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    }

  private:
    bool resume() {
        const long signal = pendingSignal_;
        pendingSignal_ = 0;
        return ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(signal)) == 0;
    }

    // Waits for the child's next stop. False when it ended: it is left for its owner to reap.
    bool nextStop() {
        siginfo_t info{};
        while (waitid(P_PID, pid_, &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
            if (errno != EINTR) {
                attached_ = false;
                return false;
            }
        }
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
            info.si_code == CLD_DUMPED) {
            attached_ = false;
            return false;
        }
        int status = 0;
        while (waitpid(pid_, &status, __WALL) < 0) {
            if (errno != EINTR) {
                attached_ = false;
                return false;
            }
        }
        atSystemCall_ = WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80);
        // A signal meant for the child is passed on when it goes on; the stops of the
        // tracing itself are not.
        if (WIFSTOPPED(status) && !atSystemCall_ && (status >> 16) == 0) {
            pendingSignal_ = WSTOPSIG(status);
        }
        return true;
    }

    pid_t pid_;
    bool attached_ = false;
    bool atSystemCall_ = false;
    long pendingSignal_ = 0;
};

}  // namespace vemra_test
