#include "library_choice.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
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
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return {};
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length))).parent_path();
}

bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

vemra::Library loadLibrary(const std::string& path) {
    vemra::Result<vemra::Library> library = vemra::Library::load(std::nothrow, path);
    if (!library) {
        const vemra::Error& error = library.error();
        // The loader's own words say why: the file is missing, or no shared library.
        throw ToolFailure(exitFailure,
                          error.entry() == "dlopen"
                              ? "cannot load the configuration library: " + error.report()
                              : error.report());
    }
    return library.value();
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
