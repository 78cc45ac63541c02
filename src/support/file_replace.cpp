#include "support/file_replace.h"

#include "support/file_descriptor.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace Pellux::Util {
namespace {

// Never ends in ".xml": a leftover is never taken for a configuration file.
constexpr char temporarySuffix[] = ".tmp";

[[noreturn]] void throwSystemError(int error) {
    throw std::system_error(error, std::generic_category());
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    std::string path_;
};

void writeAll(int descriptor, const std::string& bytes, off_t offset) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::pwrite(descriptor, bytes.data() + written, bytes.size() - written,
                                 offset + static_cast<off_t>(written));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno);
        }
        written += static_cast<size_t>(count);
    }
}

// Flushes the written file to disk and closes it, reporting what either reports: on some file
// systems a failed write shows only at the close.
void syncAndClose(FileDescriptor& file) {
    if (::fsync(file.get()) != 0) {
        throwSystemError(errno);
    }
    if (file.close() != 0 && errno != EINTR) {
        throwSystemError(errno);
    }
}

// A write past the file-size limit would stop part-way and raise SIGXFSZ, which ends the
// host unless it ignores the signal: refuse it before anything is written.
void requireWithinFileSizeLimit(size_t size) {
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        throwSystemError(EFBIG);
    }
}

std::string resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (resolved == nullptr) {
        throwSystemError(errno);
    }
    return resolved.get();
}

void writeInPlace(const std::string& target, const std::string& bytes, const struct stat& old) {
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        throwSystemError(errno);
    }
    const off_t newSize = static_cast<off_t>(bytes.size());
    if (newSize > old.st_size && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, newSize) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        throwSystemError(errno);
    }
    writeAll(file.get(), bytes, 0);
    if (::ftruncate(file.get(), newSize) != 0) {
        throwSystemError(errno);
    }
    syncAndClose(file);
}

// Gives false, having changed nothing, when the directory refuses the temporary file or the
// new file cannot get the original's group.
bool replaceThroughTemporaryFile(const std::string& target, const std::string& bytes,
                                 const struct stat& old) {
    // One fixed name per file: the caller holds the file's exclusive lock, so a temporary
    // file already there is a leftover of a writer that died, and goes. Leftovers never pile
    // up, and a name planted by someone else is never followed.
    const std::string temporaryPath = target + temporarySuffix;
    if (::unlink(temporaryPath.c_str()) != 0 && errno != ENOENT) {
        if (errno == EACCES || errno == EPERM) {
            return false;
        }
        throwSystemError(errno);
    }
    FileDescriptor file(::open(temporaryPath.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               0600));
    if (file.get() < 0) {
        if (errno == EACCES || errno == EPERM) {
            return false;
        }
        throwSystemError(errno);
    }
    TemporaryFile temporary(temporaryPath);
    if (old.st_gid != getegid() && ::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        return false;
    }
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) {
        throwSystemError(errno);
    }
    writeAll(file.get(), bytes, 0);
    syncAndClose(file);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        throwSystemError(errno);
    }
    temporary.keep();
    return true;
}

}  // namespace

void replaceFileContent(const std::string& path, const std::string& bytes) {
    requireWithinFileSizeLimit(bytes.size());
    // The rename goes to the file itself: a symbolic link is resolved to its target first.
    struct stat old;
    if (::lstat(path.c_str(), &old) != 0) {
        throwSystemError(errno);
    }
    std::string target = path;
    if (S_ISLNK(old.st_mode)) {
        target = resolvedPath(path);
        if (::stat(target.c_str(), &old) != 0) {
            throwSystemError(errno);
        }
    }
    // A rename gives the file a new owner: another user's file is written in place instead.
    if (old.st_uid == geteuid() && replaceThroughTemporaryFile(target, bytes, old)) {
        return;
    }
    writeInPlace(target, bytes, old);
}

}  // namespace Pellux::Util
