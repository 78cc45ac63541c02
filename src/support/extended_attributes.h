// Copying a file's extended attributes (ACLs among them) to the file that replaces it.
#pragma once

namespace Pellux::Util {

// Copies every extended attribute of the file open as `from` to the file open as `to`, as far
// as the file system and the caller's privileges let them be set: an attribute that may not be
// set here (another namespace's, a label the caller may not give, a file system without
// attributes) is left out. Throws std::system_error for anything else (no space, an I/O error).
void copyExtendedAttributes(int from, int to);

}  // namespace Pellux::Util
