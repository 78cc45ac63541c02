/*
 * Locates the configuration library and loads it, keeping pointers to its entry tables.
 * chooseLibrary() settles on a path or a bare name, and the ConfigLibrary constructor opens it and
 * looks up the tables by symbol. The tables lie inside the loaded library, so calls through them
 * have to end before the ConfigLibrary is destroyed.
 */
#include "config_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tool_failure.h"

namespace vemra_tool {

namespace {

// Set by the build: the file name the dynamic loader knows the library by, and where the
// installed layout puts the library relative to the tool's directory.
constexpr const char* librarySoname = VEMRA_CONFIG_SONAME;
constexpr const char* libraryFromToolDirectory = VEMRA_CONFIG_LIBRARY_FROM_TOOL;

std::filesystem::path toolDirectory() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path without an error and adds no terminating NUL. A length equal to
    // the buffer size may be such a cut, so it counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return {};
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length))).parent_path();
}

bool isFile(const std::filesystem::path& path) {
    // With the error code, a path that is missing or cannot be examined gives false instead of an
    // exception, and the search goes on.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

ConfigLibrary::ConfigLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        throw ToolFailure(exitFailure, std::string("cannot load the configuration library: ") +
                                           (reason != nullptr ? reason : path));
    }
    table_ = static_cast<const VemraConfigModuleV1*>(dlsym(handle_, VEMRA_CONFIG_TABLE_SYMBOL));
    if (table_ == nullptr) {
        // The destructor does not run for a constructor that throws, so the handle is closed here.
        dlclose(handle_);
        throw ToolFailure(exitFailure, path + " has no entry table " + VEMRA_CONFIG_TABLE_SYMBOL);
    }
    tableV2_ =
        static_cast<const VemraConfigModuleV2*>(dlsym(handle_, VEMRA_CONFIG_TABLE_V2_SYMBOL));
}

ConfigLibrary::~ConfigLibrary() {
    dlclose(handle_);
}

std::string chooseLibrary(const std::string& commandLinePath) {
    if (!commandLinePath.empty()) {
        return commandLinePath;
    }
    const char* fromEnvironment = std::getenv("VEMRA_CONFIG_LIBRARY");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    const std::filesystem::path directory = toolDirectory();
    if (!directory.empty()) {
        for (const std::filesystem::path& candidate :
             {directory / librarySoname, directory / libraryFromToolDirectory / librarySoname}) {
            if (isFile(candidate)) {
                return candidate.string();
            }
        }
    }
    return librarySoname;
}

}  // namespace vemra_tool
