// A test program that runs itself again as a child (under strace, for example) to do one thing
// in a mode chosen by an environment variable: the child does it before any test starts and
// exits with its status.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vemra_test {

// The path of the running program, to start it again; empty when /proc cannot tell it.
inline std::string thisProgram() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// When `variable` is set, runs `mode` with its value and ends the process at once with the
// status `mode` gives (no exit handlers, no tests); otherwise returns false. Meant to initialise
// a constant at namespace scope, so that the child's mode runs during static initialisation.
inline bool runModeWhenSet(const char* variable, int (*mode)(const char* request)) {
    if (const char* request = std::getenv(variable)) {
        _exit(mode(request));
    }
    return false;
}

}  // namespace vemra_test
