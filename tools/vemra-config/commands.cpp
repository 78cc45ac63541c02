#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "delete_command.h"
#include "dump_load.h"
#include "edit_command.h"
#include "get_command.h"
#include "init_command.h"
#include "key_failure.h"
#include "library_choice.h"
#include "list_command.h"
#include "open_config.h"
#include "query_command.h"
#include "reset_command.h"
#include "section_file.h"
#include "set_command.h"
#include "tool_failure.h"
#include "tree_command.h"
#include "version_command.h"
#include "watch_command.h"

namespace vemra_tool {

namespace {

// The library resolves a relative directory against the executable's directory; a shell user
// means the working directory. The directory must be one: the library would report a file in
// its place only in the words of the file system.
std::string checkedDirectory(const std::string& directory) {
    std::error_code error;
    std::filesystem::path path = directory.empty() ? std::filesystem::current_path(error)
                                                   : std::filesystem::absolute(directory, error);
    if (error) {
        throw ToolFailure(exitFailure, "cannot find the working directory: " + error.message());
    }
    const std::string absolute = path.string();
    struct stat status;
    if (stat(absolute.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            throw ToolFailure(exitNotFound, "configuration directory not found: " + absolute);
        }
        if (errno == ENOTDIR) {
            throw ToolFailure(exitNotFound, "not a directory: " + absolute);
        }
        throw ToolFailure(exitFailure, "cannot open the configuration directory " + absolute +
                                           ": " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw ToolFailure(exitNotFound, "not a directory: " + absolute);
    }
    return absolute;
}

int runStoreCommand(const Invocation& invocation, const std::string& directory, std::ostream& out) {
    const vemra::Config config =
        openConfig(loadLibrary(chooseLibrary(invocation.library)), directory);
    const vemra::Settings store =
        config.settings(static_cast<vemra::Section>(invocation.section()));
    requireConfigurationFiles(config, store.section());
    // A file that is no configuration document would read as empty to some entries, and be
    // rewritten by others: the command stops at it first, saying what is wrong. A watch
    // starts all the same, and says so: the file may be half way through an edit.
    for (uint32_t section : invocation.sections) {
        if (invocation.command == Command::Watch) {
            break;
        }
        const vemra::Settings each = config.settings(static_cast<vemra::Section>(section));
        if (section == invocation.section() || !sectionFileMissing(each)) {
            keyFile(each, invocation.key);
        }
    }
    if (invocation.command == Command::Dump) {
        return runDump(config, invocation, out);
    }
    if (invocation.command == Command::Load) {
        return runLoad(config, invocation, out);
    }
    if (invocation.command == Command::Edit) {
        return runEdit(config, invocation);
    }
    switch (invocation.command) {
        case Command::Get:
            runGet(store, invocation, out);
            break;
        case Command::Set:
            setValue(store, invocation.key, invocation.value);
            break;
        case Command::Delete:
            runDelete(store, invocation.key);
            break;
        case Command::Reset:
            return runReset(store, invocation, out);
        case Command::Query:
            return runQuery(store, invocation, out);
        case Command::List:
            runList(store, invocation, out);
            break;
        case Command::Tree:
            runTree(store, invocation, out);
            break;
        case Command::Watch:
            return runWatch(store, invocation, out);
        default:
            break;
    }
    return exitSuccess;
}

}  // namespace

int runCommand(const Invocation& invocation, std::ostream& out) {
    int status = exitSuccess;
    if (invocation.command == Command::Version) {
        status = runVersion(invocation, out);
    } else {
        const std::string directory = checkedDirectory(invocation.directory);
        if (invocation.command == Command::Init) {
            runInit(invocation, directory);
        } else {
            status = runStoreCommand(invocation, directory, out);
        }
    }
    out.flush();
    if (!out) {
        throw ToolFailure(exitFailure, "cannot write the output");
    }
    return status;
}

}  // namespace vemra_tool
