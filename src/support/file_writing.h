// Writing whole buffers to files, and the limits that a write must respect.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace Pellux::Util {

// Throws std::system_error with the system's error.
[[noreturn]] void throwSystemError(int error);

// Writes all of `bytes` at `offset`. Throws std::system_error.
void writeAll(int descriptor, std::string_view bytes, off_t offset);

// Reads the whole file from its start, whatever its size said. Throws std::system_error.
std::string readAll(int descriptor);

// fsync, throwing std::system_error when it fails.
void syncFile(int descriptor);

// Flushes the directory open (as a path, O_PATH will do) as `directory`, so that the names it
// was given last are on disk. One that may be written but not read cannot be opened for the
// flush: the whole file system of the open `file` is flushed instead. Throws std::system_error.
void syncDirectory(int directory, int file);

// A write past the file-size limit would stop part-way and raise SIGXFSZ, which ends the
// host unless it ignores the signal: throws EFBIG when a file of `size` bytes would pass it.
void requireWithinFileSizeLimit(size_t size);

}  // namespace Pellux::Util
