#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <system_error>

#include "config_library.h"
#include "config_store.h"
#include "dump_load.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"
#include "watch_command.h"

namespace vemra_tool {

namespace {

// Set by the build.
constexpr const char* toolVersion = VEMRA_CONFIG_TOOL_VERSION;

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

void runInit(const Invocation& invocation, const std::string& directory) {
    // The library names and writes the files: the tool knows nothing of the file format.
    ConfigLibrary library(chooseLibrary(invocation.library));
    std::list<ConfigStore> stores;
    for (uint32_t section : invocation.sections) {
        stores.emplace_back(library, directory, section);
    }
    // Nothing is created when any of the files exists: init starts a directory, it does not
    // repair one.
    for (const ConfigStore& store : stores) {
        const std::optional<std::string> path = store.sectionFilePath();
        if (path && fileExists(*path)) {
            throw ToolFailure(exitFailure, *path + " exists already; init leaves it alone");
        }
    }
    for (ConfigStore& store : stores) {
        store.createSectionFile();
    }
}

void runGet(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    std::optional<SettingValue> value = store.read(key);
    if (!value) {
        if (!invocation.fallback) {
            store.failNotFound(key);
        }
        // Asked of the library, which refuses a default where the configuration file is
        // missing.
        value = store.readOrDefault(key, *invocation.fallback);
    } else if (invocation.type == RequestedType::Integer && value->kind != ValueKind::None) {
        std::optional<int32_t> number = store.readInteger(key);
        if (!number) {
            throw ToolFailure(exitFailure, "the value of " + key + " is not an integer");
        }
        value = SettingValue::ofInteger(*number);
    }
    if (invocation.json) {
        printJson(out, valueJson(key, sectionOption(invocation.section()), *value,
                                 invocation.type == RequestedType::Text));
    } else {
        printValue(out, *value);
    }
}

int runQuery(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    const int32_t flags = store.query(invocation.key);
    if (!invocation.quiet) {
        if ((flags & KEY_EXISTS) != 0) {
            out << "exists\n";
        }
        if ((flags & KEY_WRITABLE) != 0) {
            out << "writable\n";
        }
    }
    return (flags & KEY_EXISTS) != 0 ? exitSuccess : exitNotFound;
}

void printSettings(std::ostream& out, const Invocation& invocation,
                   const std::vector<Setting>& settings, bool tree) {
    switch (invocation.layout) {
        case Layout::Json:
            printJson(out, settingsJson(settings, tree));
            break;
        case Layout::Flat:
            printFlat(out, settings, tree || invocation.recursive, invocation.nullTerminated);
            break;
        case Layout::Plain:
            if (tree) {
                printTree(out, settings);
            } else {
                printList(out, settings);
            }
            break;
    }
}

void runList(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, invocation.recursive);
    } else {
        if (!store.read(invocation.key)) {
            store.failNotFound(invocation.key);
        }
        settings = settingsBelow(store, invocation.key, invocation.recursive);
    }
    printSettings(out, invocation, settings, false);
}

void runTree(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    if (invocation.key.empty()) {
        std::vector<Setting> settings = sectionSettings(store, true);
        printSettings(out, invocation, settings, true);
        return;
    }
    std::optional<Setting> setting = settingAt(store, invocation.key, true);
    if (!setting) {
        store.failNotFound(invocation.key);
    }
    if (invocation.layout == Layout::Json) {
        printJson(out, settingJson(*setting, true));
    } else {
        printSettings(out, invocation, {*setting}, true);
    }
}

int runVersion(const Invocation& invocation, std::ostream& out) {
    out << "vemra-config " << toolVersion << '\n';
    out.flush();
    ConfigLibrary library(chooseLibrary(invocation.library));
    out << "library " << (library.tableV2() != nullptr ? library.tableV2()->version() : "1.x")
        << " (" << library.path() << ")\n";
    return exitSuccess;
}

int runStoreCommand(const Invocation& invocation, const std::string& directory, std::ostream& out) {
    ConfigLibrary library(chooseLibrary(invocation.library));
    ConfigStore store(library, directory, invocation.section());
    store.requireConfigurationFiles();
    if (invocation.command == Command::Dump) {
        return runDump(library, directory, invocation, out);
    }
    if (invocation.command == Command::Load) {
        return runLoad(library, directory, invocation, out);
    }
    switch (invocation.command) {
        case Command::Get:
            runGet(store, invocation, out);
            break;
        case Command::Set:
            store.write(invocation.key, invocation.value);
            break;
        case Command::Delete:
            store.remove(invocation.key);
            break;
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
