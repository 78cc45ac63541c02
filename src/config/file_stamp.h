// What identifies one version of a configuration file on disk.
#pragma once

#include <sys/stat.h>

#include <string>

// Any change to the file, by anyone, changes at least one field: a replacement changes the
// inode, a write changes the status-change time (which no one can set back), and the
// modification time and size are compared to the nanosecond and byte as well.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const FileStamp& left, const FileStamp& right);
};

// The stamp of a file whose status is `status`.
FileStamp stampOf(const struct stat& status);

// How often a file whose handle went stale (ESTALE) is looked up again before that is given
// as the error.
constexpr int staleHandleAttempts = 5;

// The stamp of the file at `path`, following symbolic links. Throws
// boost::filesystem::filesystem_error (naming the path) when the file's status cannot be read.
FileStamp readFileStamp(const std::string& path);
