// Replacing the content of a file without ever leaving it torn.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace Pellux::Util {

// The file a save may write: the one that was read under the lock.
struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// Replaces the content of the file at `path` with `bytes`, and gives the status of the file
// as saved. The caller must hold the file's exclusive lock.
//
// The file written is the one that `path` names when the save begins, found through a
// descriptor of its directory (a symbolic link is followed as findFileEntry follows it, so a
// link of the saving user stays a link and its target changes), and only when it is still
// `expected`: a file replaced meanwhile, or a link planted in its place, is never written
// through.
//
// The bytes go to a temporary file beside the file (its name + ".tmp", never ending in
// ".xml"; on a network file system its name + "." + host name + "." + process id + ".tmp"), written
// in full, flushed to disk and given the original's permission bits, group and extended attributes,
// which is then renamed over the original, and the directory is flushed: at every moment the file
// holds either its old or its new content, and once the save returns, a power loss keeps the new
// one. A temporary file found there is taken for the leftover of a writer that died, and replaced
// (on a network file system only those of dead processes of this machine are removed: a writer
// elsewhere may still be saving, having lost its lock, and must fail for that reason).
// Where the directory refuses the temporary file, where the file belongs to another user or group
// (so that a new file would change its owner), and where it has further hard links and no one else
// may write the directory (so that no one can have planted the link), the file is saved in place
// (saveInPlace, crash-safe as well); `blank` is then one white-space character in the encoding of
// `bytes`. A file of another user that has further names, in a directory that others may write, is
// written neither way: FileRefusal::foreignHardLink.
//
// Throws std::system_error with the system's error, FileRefusal::replaced or
// FileRefusal::foreignHardLink. The file then
// reads as it did, except where the failure came after the new content took effect and could
// not be taken back (the flush of the directory after the rename; the last flush of a save in
// place): it then reads as `bytes`, which may not survive a power loss.
//
// `beforeCommit`, when given, is called right before the new content takes effect (before the
// rename, or before a save in place writes its record), with the temporary file written and
// flushed: it throws to stop the save, which then changes nothing.
struct stat replaceFileContent(const std::string& path, const std::string& bytes,
                               const FileIdentity& expected, const std::string& blank,
                               const std::function<void()>& beforeCommit = {});

}  // namespace Pellux::Util
