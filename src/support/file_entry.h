// A file named by a descriptor of its directory and its name there, found without following
// a symbolic link that someone else may have planted.
#pragma once

#include <string>

#include "support/file_descriptor.h"

namespace Pellux::Util {

struct FileEntry {
    // The directory that holds the file, opened as a path only: a directory that may be passed
    // but not listed serves as well.
    FileDescriptor directory;
    // The file's name in that directory: never a symbolic link when it was looked up.
    std::string name;
};

// The entry of the file that `path` names. A symbolic link in the last component is followed
// only when it belongs to the effective user or to the owner of the directory that holds it,
// checked on the link itself (the rule of the kernel's protected_symlinks, whatever the
// system's setting), and so is each further link it leads to; links among the directories on
// the way are the kernel's to follow. The entry found may not exist. Throws std::system_error:
// EACCES for a link of someone else, ELOOP for too many links, or the error of opening a
// directory.
FileEntry findFileEntry(const std::string& path);

// Opens the file of `entry` with `flags` (O_NOFOLLOW and O_CLOEXEC are added), so that a link
// renamed over the name since it was looked up is refused (ELOOP) rather than followed.
// Gives the descriptor or -1 with errno set.
int openFileEntry(const FileEntry& entry, int flags);

}  // namespace Pellux::Util
