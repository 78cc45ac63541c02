// The command line of the tool: what to do, on which directory and section, with which
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config_store.h"

namespace vemra_tool {

enum class Command { Get, Set, Delete, Query, List, Tree };

// The type a command asks for with --int or --text; Either without them.
enum class RequestedType { Either, Integer, Text };

struct Invocation {
    Command command = Command::Get;
    // As given; empty means the working directory.
    std::string directory;
    uint32_t section = 0;
    // As given with --library; empty means the usual search.
    std::string library;

    // Empty for list and tree without a key.
    std::string key;
    RequestedType type = RequestedType::Either;
    // get --default, already checked against the requested type.
    std::optional<SettingValue> fallback;
    // set: the value to store, already converted (kind None for --no-value).
    SettingValue value;
    bool json = false;
};

// Parses the command line into `invocation`. Gives an exit status when the tool is done
// already: 0 after printing help, exitUsage after printing a usage error; none when the
// command is to be run.
std::optional<int> parseCommandLine(int argc, char** argv, Invocation& invocation);

// A 32-bit signed integer written as decimal digits with an optional sign; none for any other
// text, and for a number out of range.
std::optional<int32_t> parseInteger(const std::string& text);

}  // namespace vemra_tool
