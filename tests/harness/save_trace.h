// One call of fault_host (a host process making one call of the entry table) traced by strace
// with the descriptors' paths, and the calls of that trace that write or flush files: what a
// save wrote where, and in which order.
#pragma once

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness/system_call_trace.h"

namespace vemra_test {

// One traced call on a file descriptor, after the host's call began.
struct FileCall {
    std::string name;  // "pwrite64", "fsync", "ftruncate", "fallocate", ...
    std::string path;  // the path strace gave for the descriptor
    // pwrite64: offset and byte count; ftruncate: the length (in `offset`); fallocate: offset
    // and length.
    long long offset = -1;
    long long length = -1;
    long long result = 0;
    std::string line;
};

// The environment for a traced host: LeakSanitizer, where the host is built with it, cannot run
// under a tracer.
inline std::vector<std::string> tracedHostEnvironment() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":detect_leaks=0"};
}

// The calls of the names in `names` that `argv` (fault_host and its arguments) made on file
// descriptors after its marker, in their order; empty when the program failed. `log` is where
// the trace goes.
inline std::vector<FileCall> traceFileCalls(const std::vector<std::string>& argv,
                                            const std::string& log,
                                            const std::vector<std::string>& names = {
                                                "pwrite64", "pwrite", "write", "fsync", "fdatasync",
                                                "ftruncate", "fallocate", "sync_file_range",
                                                "renameat", "renameat2"}) {
    std::vector<std::string> command = {"strace", "-y",  "-s", "0",          "-o",
                                        log,      "-qq", "-e", "signal=none"};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<FileCall> calls;
    if (runProgram(command, tracedHostEnvironment()) != 0) {
        return calls;
    }
    static const std::regex descriptor(R"(^(\w+)\(-?\d+<([^>]*)>(.*)\) += (-?\d+))");
    static const std::regex twoNumbers(R"(, (\d+), (\d+)$)");
    static const std::regex oneNumber(R"(, (\d+)$)");
    std::ifstream stream(log);
    bool marked = false;
    for (std::string line; std::getline(stream, line);) {
        if (!marked) {
            marked = line.find("/vemra-fault-host-call") != std::string::npos;
            continue;
        }
        std::smatch match;
        const size_t open = line.find('(');
        if (open == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, open);
        bool wanted = false;
        for (const std::string& each : names) {
            wanted = wanted || each == name;
        }
        if (!wanted) {
            continue;
        }
        FileCall call;
        call.name = name;
        call.line = line;
        if (std::regex_search(line, match, descriptor)) {
            call.path = match[2];
            call.result = std::stoll(match[4]);
            const std::string rest = match[3];
            std::smatch numbers;
            if (std::regex_search(rest, numbers, twoNumbers)) {
                call.length = std::stoll(numbers[1]);
                call.offset = std::stoll(numbers[2]);
                if (name == "fallocate") {
                    std::swap(call.length, call.offset);
                }
            } else if (std::regex_search(rest, numbers, oneNumber)) {
                call.offset = std::stoll(numbers[1]);
            }
        }
        calls.push_back(call);
    }
    return calls;
}

// The calls of `calls` on the file at `path`.
inline std::vector<FileCall> callsOn(const std::vector<FileCall>& calls, const std::string& path) {
    std::vector<FileCall> on;
    for (const FileCall& call : calls) {
        if (call.path == path) {
            on.push_back(call);
        }
    }
    return on;
}

}  // namespace vemra_test
