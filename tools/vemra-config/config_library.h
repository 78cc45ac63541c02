// The configuration library, loaded the way every host loads it: dlopen, then the entry table
// looked up by its name. The tool links no code of the library.
#pragma once

#include <string>

#include "vemra_config.h"

namespace vemra_tool {

class ConfigLibrary {
  public:
    // Loads the library at `path`; a name without "/" is searched for as dlopen searches.
    // Raises ToolFailure when it cannot be loaded or has no entry table. The second table is
    // looked up too: commands that need it say so when it is missing.
    explicit ConfigLibrary(const std::string& path);
    ConfigLibrary(const ConfigLibrary&) = delete;
    ConfigLibrary& operator=(const ConfigLibrary&) = delete;
    ~ConfigLibrary();

    const VemraConfigModuleV1& table() const { return *table_; }
    // The second table; null for a library that predates it.
    const VemraConfigModuleV2* tableV2() const { return tableV2_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    void* handle_ = nullptr;
    const VemraConfigModuleV1* table_ = nullptr;
    const VemraConfigModuleV2* tableV2_ = nullptr;
};

// The library to load: `commandLinePath` when it is not empty, else the environment variable
// VEMRA_CONFIG_LIBRARY when set, else the library beside the tool's executable (the build
// tree), else the one where the installed layout puts it (<prefix>/lib for <prefix>/bin),
// else the library's name for the dynamic loader's own search.
std::string chooseLibrary(const std::string& commandLinePath);

}  // namespace vemra_tool
