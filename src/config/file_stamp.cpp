/*
 * Turns what stat reports into a FileStamp and compares stamps field by field, so a replaced or
 * rewritten file shows up as unequal. readFileStamp looks the path up and passes the status to
 * stampOf, which also serves a caller that already holds one.
 */
#include "config/file_stamp.h"

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <system_error>

namespace {

bool sameTime(const timespec& left, const timespec& right) {
    return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

}  // namespace

bool operator==(const FileStamp& left, const FileStamp& right) {
    return left.device == right.device && left.inode == right.inode && left.size == right.size &&
           sameTime(left.modified, right.modified) && sameTime(left.changed, right.changed);
}

FileStamp readFileStamp(const std::string& path) {
    struct stat status;
    // The lambda reads errno right after the stat that set it and gives 0 for success, so a
    // leftover errno is never taken for a failure.
    const int error = Pellux::Util::retryStaleHandle(
        [&] { return stat(path.c_str(), &status) == 0 ? 0 : errno; });
    if (error != 0) {
        throw boost::filesystem::filesystem_error(
            "Cannot read the status of the configuration file", path,
            boost::system::error_code(error, boost::system::system_category()));
    }
    return stampOf(status);
}

FileStamp stampOf(const struct stat& status) {
    FileStamp stamp;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return stamp;
}
