// vemra-config: reads and writes the settings of a configuration directory from the shell.
#include <exception>
#include <iostream>
#include <new>

#include "command_line.h"
#include "commands.h"
#include "tool_failure.h"

// Parses the command line, runs the command and turns what either throws into a message on
// standard error and an exit status.
int main(int argc, char** argv) {
    using namespace vemra_tool;
    // Declared outside the try so that the handler can still read verbose, which stays at its
    // default if parsing fails before setting it.
    Invocation invocation;
    try {
        if (std::optional<int> done = parseCommandLine(argc, argv, invocation)) {
            return *done;
        }
        return runCommand(invocation, std::cout);
    } catch (const ToolFailure& failure) {
        std::cerr << "vemra-config: " << failure.what() << '\n';
        if (invocation.verbose && !failure.report().empty()) {
            std::cerr << "vemra-config: the library reported: " << failure.report() << '\n';
        }
        return failure.exitStatus();
    } catch (const std::exception& error) {
        std::cerr << "vemra-config: " << error.what() << '\n';
        return exitFailure;
    }
}
