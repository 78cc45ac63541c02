// Replacing the content of a file without ever leaving it torn.
#pragma once

#include <string>

namespace Pellux::Util {

// Replaces the content of the file at `path` with `bytes`. A symbolic link is followed to the
// file it names, and stays a link.
//
// The bytes go to a temporary file beside the file (its name + ".tmp", never ending in
// ".xml"), written in full, flushed to disk and given the original's permission bits, which
// is then renamed over the original: at every moment the file holds either its old or its new
// content. The caller must hold the file's exclusive lock: a temporary file found there is
// taken for the leftover of a writer that died, and replaced. Where the directory refuses the
// temporary file, or the file belongs to another user or group (so that a new file would change its
// owner), the file is written in place, with the space for the new size reserved before anything is
// overwritten.
//
// Throws std::system_error with the system's error; the file is then as it was.
void replaceFileContent(const std::string& path, const std::string& bytes);

}  // namespace Pellux::Util
