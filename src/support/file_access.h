// Questions about files that change nothing.
#pragma once

#include <string>

namespace Pellux::Util {

// True when the existing file at `path` can be opened for writing. Creates nothing and
// changes neither the file's content nor its times; a fifo without a reader does not block.
bool canOpenForWriting(const std::string& path);

}  // namespace Pellux::Util
