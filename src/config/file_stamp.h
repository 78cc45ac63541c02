// What identifies one version of a configuration file on disk.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/stale_handle.h"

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

using Pellux::Util::staleHandleAttempts;

// The stamp of the file at `path` as the kernel of this machine knows it (stat, following
// symbolic links; a stale handle is looked up again). Throws
// boost::filesystem::filesystem_error (naming the path) when the file's status cannot be read.
// Readers and writers of a module take stamps through its StampRule instead, which asks the
// server where one is.
FileStamp readFileStamp(const std::string& path);
