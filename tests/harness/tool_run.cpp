/*
 * Starts the tool as a child process wired to pipes and gathers what it prints. One path runs it
 * to its end: feed the input, close that pipe, read both outputs together, then wait for the
 * status. The other leaves it running behind an object that keeps the pipe ends and the text read
 * but not yet handed out as lines, so a test can wait for it to sleep in a poll, read lines, send
 * signals and finally wait. Both build their argument arrays before the child starts and put the
 * same alarm on it.
 */
#include "harness/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vemra_test {

namespace {

// A pending alarm survives execve, so the child can set it on itself just before it becomes the
// tool or its launcher.
constexpr unsigned toolAlarmSeconds = 60;

// Options win over inherited variables: with HOME set to "/x" the inherited HOME entry is dropped
// and "HOME=/x" added, with HOME set to "" it is only dropped. Matching on the name plus "=" keeps
// PATH from also hitting PATHEXT. The result points into `storage`, which must outlive it
// unchanged.
std::vector<char*> environmentFor(const RunOptions& options, std::vector<std::string>& storage) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string entry = *variable;
        bool replaced = false;
        for (const auto& [name, value] : options.environment) {
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        }
        if (!replaced) {
            storage.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (!value.empty()) {
            storage.push_back(name + "=" + value);
        }
    }
    // Pointers are taken only once `storage` is complete, since a later push_back could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> pointers;
    for (std::string& entry : storage) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Changes the caller's vector, putting the tool's path first as argv[0]; the pointers given back
// borrow from that vector.
std::vector<char*> argumentsFor(std::vector<std::string>& arguments) {
    arguments.insert(arguments.begin(), toolPath());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Stops at end of file, on an error, or, for a non-blocking descriptor, as soon as nothing more is
// there.
void drain(int descriptor, std::string& text) {
    char buffer[4096];
    ssize_t length;
    while ((length = read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(length));
    }
}

}  // namespace

const std::string& toolPath() {
    static const std::string path = VEMRA_CONFIG_TOOL;
    return path;
}

const std::string& examplesDirectory() {
    static const std::string path = VEMRA_CONFIG_EXAMPLES;
    return path;
}

ToolRun runTool(std::vector<std::string> arguments, const RunOptions& options) {
    std::vector<char*> argv = argumentsFor(arguments);
    std::vector<std::string> environmentStorage;
    std::vector<char*> envp = environmentFor(options, environmentStorage);

    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the tool from inheriting the write end of its own input pipe, with which
    // it would never see the end of its input. The copies dup2 makes do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    ChildProcess child([&] {
        if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0) {
            return 125;
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            return 125;
        }
        // Comes after chdir, so the directory is entered with the test's own rights, while execve
        // already runs with the reduced ones.
        if (options.unprivileged && !dropPrivileges()) {
            return 125;
        }
        if (options.closedOutput) {
            close(STDOUT_FILENO);
        }
        alarm(toolAlarmSeconds);
        execve(toolPath().c_str(), argv.data(), envp.data());
        return 126;
    });
    // The test must give up its copies of the write ends, or the reads below would never reach end
    // of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs fit the pipe; the tool reads all of its input before it writes.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < options.input.size()) {
        ssize_t count =
            write(in[1], options.input.data() + written, options.input.size() - written);
        // A tool that ended without reading its input makes write fail with EPIPE; its output and
        // status are still collected.
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
    close(in[1]);

    ToolRun run;
    // Both streams are polled together: reading one to its end first could leave the tool blocked
    // on the other's full pipe.
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(streams, 2, -1) < 0) {
            continue;
        }
        for (int index = 0; index < 2; ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t length = read(streams[index].fd, buffer, sizeof buffer);
            if (length > 0) {
                texts[index]->append(buffer, static_cast<size_t>(length));
            } else {
                close(streams[index].fd);
                // poll skips entries with a negative descriptor and clears their revents, so a
                // finished stream stays in the array without waking the loop.
                streams[index].fd = -1;
                --open;
            }
        }
    }
    run.status = child.wait();
    return run;
}

RunningTool::RunningTool(std::vector<std::string> arguments, std::vector<std::string> launcher)
    : launched_(!launcher.empty()) {
    std::vector<char*> argv = argumentsFor(arguments);
    // Makes room in front for the launcher's words: launcher {"strace", "-qq"} with argument
    // "watch" gives strace, -qq, the tool's path, watch, null.
    argv.insert(argv.begin(), launcher.size(), nullptr);
    for (size_t index = 0; index < launcher.size(); ++index) {
        argv[index] = launcher[index].data();
    }
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    child_ = std::make_unique<ChildProcess>([&] {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0) {
            return 125;
        }
        alarm(toolAlarmSeconds);
        execvp(argv[0], argv.data());
        return 126;
    });
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The standard error is read at the end; it must not fill up meanwhile.
    fcntl(err_, F_SETFL, O_NONBLOCK);
}

RunningTool::~RunningTool() {
    if (out_ >= 0) {
        close(out_);
    }
    if (err_ >= 0) {
        close(err_);
    }
}

// With a launcher, the kernel's list of its children is read afresh on each call and the first one
// taken, so the answer can change between calls.
pid_t RunningTool::pid() const {
    if (!launched_) {
        return child_->pid();
    }
    const std::string launcher = std::to_string(child_->pid());
    std::ifstream children("/proc/" + launcher + "/task/" + launcher + "/children");
    pid_t tool = -1;
    return children >> tool ? tool : -1;
}

namespace {

// Whether the process `pid` exists and has not ended (a zombie has ended).
bool processLives(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string status;
    if (!std::getline(file, status)) {
        return false;
    }
    // The state follows the command's name, which is in parentheses and may hold any text.
    const std::string::size_type name = status.rfind(')');
    // For "42 (a) b) S 1" the last parenthesis is the one after "b", and the state S stands two
    // characters further on.
    return name != std::string::npos && name + 2 < status.size() && status[name + 2] != 'Z' &&
           status[name + 2] != 'X';
}

}  // namespace

bool RunningTool::waitUntilWaiting() {
    // The numbers are this machine's own: those of one machine are other calls on another (73
    // is ppoll on arm64 but flock on x86-64, which the tool calls while it still reads its
    // files; a change made then is part of what the watch starts from and never reported).
    auto polls = [](long number) {
#ifdef SYS_poll
        // arm64 has no poll call of its own, so there only ppoll is compared.
        if (number == SYS_poll) {
            return true;
        }
#endif
        return number == SYS_ppoll;
    };
    // 6000 rounds of 10 ms make up the minute.
    for (int attempt = 0; attempt < 6000; ++attempt) {
        const pid_t tool = pid();
        if (tool < 0) {
            usleep(10000);
            continue;
        }
        std::ifstream file("/proc/" + std::to_string(tool) + "/syscall");
        std::string field;
        if (!(file >> field)) {
            // A launcher may start short-lived children of its own (strace probes what the
            // kernel offers in one) before the tool: one that is gone is passed over while
            // the launcher lives.
            if (!launched_ || !processLives(child_->pid())) {
                return false;
            }
            usleep(10000);
            continue;
        }
        // "running" while on a processor, -1 while stopped outside a system call.
        char* end = nullptr;
        const long number = std::strtol(field.c_str(), &end, 10);
        if (end != field.c_str() && *end == '\0' && polls(number)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// One read may bring several lines: after "a\nb\nc" the next two calls give "a" and "b", the
// second without touching the pipe, and "c" stays in pending_ until its newline arrives.
bool RunningTool::readLine(std::string& line, int timeoutMs) {
    for (;;) {
        const std::string::size_type end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (out_ < 0) {
            return false;
        }
        pollfd stream = {out_, POLLIN, 0};
        if (poll(&stream, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t length = read(out_, buffer, sizeof buffer);
        if (length <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(length));
    }
}

void RunningTool::closeOutput() {
    if (out_ >= 0) {
        close(out_);
        // Keeps the destructor from closing the number again, which may by then belong to another
        // file.
        out_ = -1;
    }
}

// The check for a positive pid matters: kill with -1 would signal every process the test may
// signal. While the launcher has no child, nothing is sent.
void RunningTool::signal(int number) {
    if (!launched_) {
        child_->kill(number);
    } else if (const pid_t tool = pid(); tool > 0) {
        ::kill(tool, number);
    }
}

// Standard error is drained after the tool has ended, so what it left in the pipe is complete; the
// text is appended to `err`.
int RunningTool::wait(std::string* err) {
    const int status = child_->wait();
    if (err != nullptr && err_ >= 0) {
        drain(err_, *err);
    }
    return status;
}

}  // namespace vemra_test
