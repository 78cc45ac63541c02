#include "support/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Pellux::Util {
namespace {

// A stale handle of a network file system (the file replaced on another machine) says
// nothing of the file the name leads to now: it is looked up again this often.
constexpr int staleAttempts = 5;

}  // namespace

bool canOpenForWriting(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        const int descriptor =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (descriptor >= 0) {
            ::close(descriptor);
            return true;
        }
        if (errno != ESTALE || attempt >= staleAttempts) {
            return false;
        }
    }
}

}  // namespace Pellux::Util
