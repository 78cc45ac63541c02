// The command line of the tool: what to do, on which directory and section, with which
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setting_value.h"

namespace vemra_tool {

enum class Command {
    Init,
    Get,
    Set,
    Delete,
    Reset,
    Query,
    List,
    Tree,
    Dump,
    Load,
    Edit,
    Watch,
    Version
};

// The type a command asks for with --int or --text; Either without them.
enum class RequestedType { Either, Integer, Text };

// How list and tree print: as lines of their own shape, as KEY=VALUE lines, or as JSON.
enum class Layout { Plain, Flat, Json };

struct Invocation {
    Command command = Command::Get;
    // As given; empty means the working directory.
    std::string directory;
    // 0 personal, 1 shared; both of them for --section both (init, dump, load and edit).
    std::vector<uint32_t> sections = {0};
    // Whether --section was given: load then loads only that section of a dump.
    bool sectionGiven = false;
    // --verbose: a failure also prints the library's own report text.
    bool verbose = false;
    // As given with --library; empty means the usual search.
    std::string library;

    // Empty for list, tree, dump and watch without a key.
    std::string key;
    RequestedType type = RequestedType::Either;
    // get --default, already checked against the requested type.
    std::optional<SettingValue> fallback;
    // set: the value to store, already converted (kind None for --no-value).
    SettingValue value;
    bool json = false;

    // list and tree.
    Layout layout = Layout::Plain;
    // list -r: every key below KEY, not only its children.
    bool recursive = false;
    // -z: records end in NUL and are printed unescaped.
    bool nullTerminated = false;
    // query --quiet.
    bool quiet = false;
    // load: the dump to read ("-" for the standard input), --replace and --dry-run.
    std::string dumpFile;
    bool replace = false;
    bool dryRun = false;
    // get and list --show-origin: the file each key lives in.
    bool showOrigin = false;
    // reset --yes: no question asked.
    bool confirmed = false;

    uint32_t section() const { return sections.front(); }
};

// Parses the command line into `invocation`. Gives an exit status when the tool is done
// already: 0 after printing help, exitUsage after printing a usage error; none when the
// command is to be run.
std::optional<int> parseCommandLine(int argc, char** argv, Invocation& invocation);

// A 32-bit signed integer written as decimal digits with an optional sign; none for any other
// text, and for a number out of range.
std::optional<int32_t> parseInteger(const std::string& text);

// The word of `candidates` closest to the mistyped `word` (a command, an option), when one is
// close enough to be what was meant; empty otherwise.
std::string closestWord(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vemra_tool
