/*
 * Reads the link to the running executable and cuts its path at the last slash, giving an empty
 * string when either step fails.
 */
#include "support/executable_path.h"

#include <limits.h>
#include <unistd.h>

namespace Pellux::Util {

std::string executableDirectory() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts silently, so a filled buffer may hold only part of the path.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return {};
    }
    std::string path(buffer, static_cast<size_t>(length));
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // The executable directly in "/" keeps its root.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace Pellux::Util
