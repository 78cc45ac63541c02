#include "support/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/stale_handle.h"

namespace Pellux::Util {

bool canOpenForWriting(const std::string& path) {
    // A stale handle of a network file system (the file replaced on another machine) says
    // nothing of the file the name leads to now: it is looked up again.
    const int error = retryStaleHandle([&] {
        const int descriptor =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0) {
            return errno;
        }
        ::close(descriptor);
        return 0;
    });
    return error == 0;
}

}  // namespace Pellux::Util
