/*
 * Takes paths apart by their slashes alone, without asking the file system.
 */
#include "support/path_parts.h"

namespace Pellux::Util {

std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    // A slash at 0 is itself the directory: substr(0, 0) would give an empty name.
    return {slash == 0 ? "/" : path.substr(0, slash), std::string(nameOf(path))};
}

std::string_view nameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentDirectoryOf(const std::string& path) {
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return "/";
    }
    const std::string::size_type slash = path.rfind('/', end);
    if (slash == std::string::npos) {
        return ".";
    }
    // Skips a run of slashes: for "a//b/", end is 3, slash 2 and last 0, which gives "a".
    const std::string::size_type last = path.find_last_not_of('/', slash);
    return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

}  // namespace Pellux::Util
