/*
 * Prints the version built into the tool, then loads the chosen library to ask for its own.
 */
#include "version_command.h"

#include <string>

#include "library_choice.h"
#include "tool_failure.h"
#include "vemra_config.hpp"

namespace vemra_tool {

namespace {

// Set by the build.
constexpr const char* toolVersion = VEMRA_CONFIG_TOOL_VERSION;

}  // namespace

int runVersion(const Invocation& invocation, std::ostream& out) {
    out << "vemra-config " << toolVersion << '\n';
    // Flushed first, so the tool's version is out even when loading the library raises.
    out.flush();
    const std::string path = chooseLibrary(invocation.library);
    const vemra::Library library = loadLibrary(path);
    out << "library " << library.version() << " (" << path << ")\n";
    return exitSuccess;
}

}  // namespace vemra_tool
