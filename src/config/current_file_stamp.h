// The stamp a module compares its cached document with, on a network file system too.
#pragma once

#include <string>

#include "config/file_stamp.h"

// The stamp of the file at `path` as the file's server knows it now: a network file system's
// client asks its server instead of answering from the attributes it cached (statx with
// AT_STATX_FORCE_SYNC), and a name that led to a file replaced on the server meanwhile is
// looked up again. Follows symbolic links. Throws as readFileStamp.
FileStamp readRevalidatedFileStamp(const std::string& path);
