// Saving a file over its own content, for where no new file may take its place.
#pragma once

#include <string>

namespace Pellux::Util {

// Gives the file open (for reading and writing) as `descriptor` the content `content`, so that
// after a crash at any moment it reads, through findSaveRecord and contentBehind, as either its
// old content or `content` (see save_record.h). A record that an interrupted save left is
// first completed or taken away. `blank` is one white-space character in the content's
// encoding, with which a growing file is padded up to the new length. The space the save
// needs is reserved before anything is written. The caller holds the file's exclusive lock.
//
// Throws std::system_error. The file then reads as it did, unless the failure came when the
// new content was already committed and could not be taken back: then it reads as `content`.
void saveInPlace(int descriptor, const std::string& content, const std::string& blank);

// Completes or takes away the record that an interrupted save left in the file open as
// `descriptor`, whose bytes are `bytes`; afterwards `bytes` holds the file's content, which
// reads as before. Throws std::system_error.
void settleInterruptedSave(int descriptor, std::string& bytes);

}  // namespace Pellux::Util
