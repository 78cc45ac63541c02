/*
 * Resolves the last component of a path by hand, one symbolic link at a time, and ends with an
 * open directory and a name in it. Each round opens the name without following it, checks who owns
 * the link, and then moves to the directory and name of its target. Since the directory is held by
 * descriptor, renaming a directory on the way cannot redirect a later open through the entry.
 */
#include "support/file_entry.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "support/path_parts.h"

namespace Pellux::Util {
namespace {

// As many links as the kernel follows in one path.
constexpr int maximalLinks = 40;

[[noreturn]] void throwSystemError(int error) {
    throw std::system_error(error, std::generic_category());
}

FileDescriptor openDirectory(int base, const std::string& path) {
    FileDescriptor directory(
        ::openat(base, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        throwSystemError(errno);
    }
    return directory;
}

std::string linkTarget(int link) {
    std::string target(PATH_MAX, '\0');
    // The empty path makes the call read the very link that the descriptor is open on, not
    // whatever has its name now.
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) {
        throwSystemError(errno);
    }
    // A full buffer may hold a cut target, which would name another file.
    if (static_cast<size_t>(length) >= target.size()) {
        throwSystemError(ENAMETOOLONG);
    }
    target.resize(static_cast<size_t>(length));
    return target;
}

}  // namespace

FileEntry findFileEntry(const std::string& path) {
    auto [directoryPath, name] = splitPath(path);
    FileEntry entry{openDirectory(AT_FDCWD, directoryPath), std::move(name)};
    for (int links = 0;; ++links) {
        // The link itself is opened, so that its owner and its target are read from one and
        // the same link, whatever is renamed over the name meanwhile.
        FileDescriptor link(
            ::openat(entry.directory.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (link.get() < 0 || ::fstat(link.get(), &status) != 0) {
            // A missing name is a valid result: the directory is known, and the caller decides
            // what to do about the file.
            if (errno == ENOENT) {
                return entry;
            }
            throwSystemError(errno);
        }
        if (!S_ISLNK(status.st_mode)) {
            return entry;
        }
        // Forty links are followed; finding a forty-first throws.
        if (links == maximalLinks) {
            throwSystemError(ELOOP);
        }
        struct stat directoryStatus;
        if (::fstat(entry.directory.get(), &directoryStatus) != 0) {
            throwSystemError(errno);
        }
        // In a directory owned by root, links of root and of the effective user pass, and a third
        // user's link gives EACCES.
        if (status.st_uid != ::geteuid() && status.st_uid != directoryStatus.st_uid) {
            throwSystemError(EACCES);
        }
        auto [targetDirectory, targetName] = splitPath(linkTarget(link.get()));
        // A relative target starts at the directory holding the link, so that descriptor must stay
        // open until the next one is opened.
        FileDescriptor next = openDirectory(entry.directory.get(), targetDirectory);
        entry.directory = std::move(next);
        entry.name = std::move(targetName);
    }
}

int openFileEntry(const FileEntry& entry, int flags) {
    return ::openat(entry.directory.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace Pellux::Util
