// What the tool says of a key that the library did not find or refused: the library tells
// only a status for a missing key, a missing file and a file that is no configuration
// document alike, so the file of the key is asked after to tell them apart.
#pragma once

#include <optional>
#include <string>

#include "vemra_config.hpp"

namespace vemra_tool {

// The path of the configuration file that `key` lives in (the section's own file for an
// empty key), whether or not the key exists; none when that file does not exist. Ends the
// tool, saying why, when the file exists and is no configuration document.
std::optional<std::string> keyFile(const vemra::Settings& store, const std::string& key);

// Ends the tool for a key that the library did not find: the key is missing, or its
// configuration file, or the file is no configuration document (then saying why).
[[noreturn]] void failNotFound(const vemra::Settings& store, const std::string& key);

// Ends the tool for `error`, the failure of a call on `key`, naming the file the key lives in
// where the library's reason does not.
[[noreturn]] void failKey(const vemra::Settings& store, const vemra::Error& error,
                          const std::string& key);

}  // namespace vemra_tool
