// The parts of a path: the directory that holds a name, and the name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Pellux::Util {

// The part of `path` up to its last "/" and the name after it: "." for a bare name, "/" for a
// name right below the root.
std::pair<std::string, std::string> splitPath(const std::string& path);

// The name after the last "/" of `path`: all of it when it has none. A view into `path`.
std::string_view nameOf(std::string_view path);

// The directory that holds `path`: "." for a bare name, "/" for a name right below the root;
// trailing slashes of `path` do not count.
std::string parentDirectoryOf(const std::string& path);

}  // namespace Pellux::Util
