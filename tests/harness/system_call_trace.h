// Running a program under strace: the system calls it makes, and the program killed just
// before one of them (strace's signal injection stops a call at its entry).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness/child_process.h"

namespace vemra_test {

// One system call of a traced run: its name and which call of that name it was (from 1).
struct SystemCall {
    std::string name;
    int ordinal = 0;
    // The line strace wrote for it.
    std::string line;
};

inline bool straceAvailable() {
    return ChildProcess::program({"strace", "-V"}).wait() == 0;
}

// Runs `argv` with `environment` (NAME=value entries) added, its output discarded; gives its
// exit status, or 128 + the signal that ended it.
inline int runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment) {
    // strace ends as its tracee ended.
    return ChildProcess::program(argv, environment).wait();
}

// The system calls of `program` that follow the first strace line containing `marker`, each
// with its ordinal among all calls of its name in the run. `extraOptions` go to strace (for
// example "-y" to name descriptors).
inline std::vector<SystemCall> systemCallsAfter(const std::vector<std::string>& program,
                                                const std::vector<std::string>& environment,
                                                const std::string& marker, const std::string& log,
                                                const std::vector<std::string>& extraOptions = {}) {
    std::vector<std::string> argv = {"strace", "-o", log, "-qq", "-e", "signal=none"};
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    argv.insert(argv.end(), program.begin(), program.end());
    std::vector<SystemCall> calls;
    if (runProgram(argv, environment) != 0) {
        return calls;
    }
    std::ifstream stream(log);
    std::map<std::string, int> counts;
    bool marked = false;
    for (std::string line; std::getline(stream, line);) {
        const size_t open = line.find('(');
        if (open == std::string::npos || open == 0 || line[0] == '+' || line[0] == '-') {
            continue;
        }
        const std::string name = line.substr(0, open);
        const int ordinal = ++counts[name];
        if (marked) {
            calls.push_back({name, ordinal, line});
        } else if (line.find(marker) != std::string::npos) {
            marked = true;
        }
    }
    return calls;
}

// Runs `program` under strace and kills it with SIGKILL as it enters `call`; its status.
inline int runKilledAt(const std::vector<std::string>& program,
                       const std::vector<std::string>& environment, const SystemCall& call) {
    std::vector<std::string> argv = {
        "strace",    "-o",
        "/dev/null", "-qq",
        "-e",        "trace=" + call.name,
        "-e",        "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.ordinal)};
    argv.insert(argv.end(), program.begin(), program.end());
    return runProgram(argv, environment);
}

// Runs `program` under strace and makes `call` fail with `error` (an errno name) instead of
// running it; the program's status.
inline int runFailingAt(const std::vector<std::string>& program,
                        const std::vector<std::string>& environment, const SystemCall& call,
                        const std::string& error) {
    std::vector<std::string> argv = {
        "strace",
        "-o",
        "/dev/null",
        "-qq",
        "-e",
        "trace=" + call.name,
        "-e",
        "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(call.ordinal)};
    argv.insert(argv.end(), program.begin(), program.end());
    return runProgram(argv, environment);
}

}  // namespace vemra_test
