// The configuration library, loaded the way every host loads it: dlopen, then the entry table
// looked up by its name, through the C++ interface. The tool links no code of the library, so
// that --library and VEMRA_CONFIG_LIBRARY can choose which one serves it.
#pragma once

#include <string>

#include "vemra_config.hpp"

namespace vemra_tool {

// The library to load: `commandLinePath` when it is not empty, else the environment variable
// VEMRA_CONFIG_LIBRARY when set, else the library beside the tool's executable (the build
// tree), else the one where the installed layout puts it (<prefix>/lib for <prefix>/bin),
// else the library's name for the dynamic loader's own search.
std::string chooseLibrary(const std::string& commandLinePath);

// Loads the library at `path`; a name without "/" is searched for as dlopen searches. Raises
// ToolFailure when it cannot be loaded or has no second entry table.
vemra::Library loadLibrary(const std::string& path);

}  // namespace vemra_tool
