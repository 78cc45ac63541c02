/*
 * Moves whole buffers to and from open descriptors and flushes them to disk, reporting failures as
 * std::system_error. Transfers are positional, so the descriptor's own offset is neither used nor
 * moved. Written bytes are sure to survive a power loss only after a later syncFile.
 */
#include "support/file_writing.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/file_descriptor.h"

namespace Pellux::Util {

void throwSystemError(int error) {
    throw std::system_error(error, std::generic_category());
}

void writeAll(int descriptor, std::string_view bytes, off_t offset) {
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

std::string readAll(int descriptor) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // The bytes gathered so far give the next offset: a 70000-byte file can come as 65536,
        // then 4464 from offset 65536, then 0, which ends the loop.
        const ssize_t count =
            ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

void syncFile(int descriptor) {
    if (::fsync(descriptor) != 0) {
        throwSystemError(errno);
    }
}

void syncDirectory(int directory, int file) {
    // Opened anew because fsync fails with EBADF on an O_PATH descriptor.
    FileDescriptor readable(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0) {
        syncFile(readable.get());
    } else if (errno != EACCES || ::syncfs(file) != 0) {
        // errno is from openat, or from syncfs if that was tried.
        throwSystemError(errno);
    }
}

void requireWithinFileSizeLimit(size_t size) {
    rlimit limit;
    // A size equal to the limit passes; an unreadable limit counts as none.
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        throwSystemError(EFBIG);
    }
}

}  // namespace Pellux::Util
