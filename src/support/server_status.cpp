/*
 * Queries statx past the client's cached attributes and converts the answer to a struct stat; the
 * parent-directory query reuses this purely for its effect on later name lookups.
 */
#include "support/server_status.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "support/path_parts.h"
#include "support/stale_handle.h"

namespace Pellux::Util {
namespace {

timespec timeOf(const struct statx_timestamp& time) {
    timespec converted{};
    converted.tv_sec = time.tv_sec;
    converted.tv_nsec = time.tv_nsec;
    return converted;
}

}  // namespace

int serverStatus(const std::string& path, struct stat& status) {
    struct statx fresh;
    const int error = retryStaleHandle([&] {
        // The retry loop needs the error number itself, not statx's -1: ESTALE runs this again,
        // ENOENT ends it at once.
        return statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) == 0
                   ? 0
                   : errno;
    });
    if (error != 0) {
        return error;
    }
    // Reached only on success, so a failure leaves the caller's struct untouched. Fields not
    // copied below, such as st_rdev, st_blksize and st_blocks, stay zero.
    status = {};
    status.st_dev = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
    status.st_ino = fresh.stx_ino;
    status.st_mode = fresh.stx_mode;
    status.st_nlink = fresh.stx_nlink;
    status.st_uid = fresh.stx_uid;
    status.st_gid = fresh.stx_gid;
    status.st_size = static_cast<off_t>(fresh.stx_size);
    status.st_mtim = timeOf(fresh.stx_mtime);
    status.st_ctim = timeOf(fresh.stx_ctime);
    status.st_atim = timeOf(fresh.stx_atime);
    return 0;
}

int revalidateDirectoryName(const std::string& directory) {
    struct stat status;
    return serverStatus(parentDirectoryOf(directory), status);
}

}  // namespace Pellux::Util
