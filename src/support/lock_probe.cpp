/*
 * Tests a whole-file read lock against the existing locks by an fcntl query.
 */
#include "support/lock_probe.h"

#include <fcntl.h>

#include <cerrno>

namespace Pellux::Util {

bool writerHoldsLock(int descriptor) {
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    range.l_pid = 0;
    while (fcntl(descriptor, F_OFD_GETLK, &range) != 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    // The kernel writes F_UNLCK here when nothing conflicts, else the conflicting lock's type.
    return range.l_type != F_UNLCK;
}

}  // namespace Pellux::Util
