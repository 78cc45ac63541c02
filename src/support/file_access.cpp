#include "support/file_access.h"

#include <fcntl.h>
#include <unistd.h>

namespace Pellux::Util {

bool canOpenForWriting(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

}  // namespace Pellux::Util
