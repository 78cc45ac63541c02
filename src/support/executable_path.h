// The host process's executable, as the platform reports it.
#pragma once

#include <string>

namespace Pellux::Util {

// The directory of the running executable (from /proc/self/exe), without a trailing "/";
// empty when the system cannot tell.
std::string executableDirectory();

}  // namespace Pellux::Util
