#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <optional>
#include <system_error>

#include "config_library.h"
#include "config_store.h"
#include "dump_load.h"
#include "edit_command.h"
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
    for (ConfigStore& store : stores) {
        const std::optional<std::string> path = store.sectionFilePath();
        if (path && fileExists(*path)) {
            std::string why;
            try {
                store.keyFile("");
            } catch (const ToolFailure& failure) {
                // A broken file is the likely reason to run init; say what is wrong with it.
                why = " (" + std::string(failure.what()) + "; move it away to start anew)";
            }
            throw ToolFailure(exitFailure, *path + " exists already; init leaves it alone" + why);
        }
    }
    for (ConfigStore& store : stores) {
        store.createSectionFile();
    }
}

// The file `key` lives in and a tab, for --show-origin.
std::string originColumn(ConfigStore& store, const std::string& key) {
    return store.keyFile(key).value_or("-") + "\t";
}

void runGet(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    const char* section = sectionOption(invocation.section());
    std::optional<SettingValue> value = store.read(key);
    std::optional<int32_t> reading;
    bool fallback = false;
    if (!value) {
        if (!invocation.fallback) {
            if (invocation.json) {
                // Scripts reading JSON get JSON, also for a missing key; the status tells too.
                try {
                    store.failNotFound(key);
                } catch (const ToolFailure& failure) {
                    if (failure.exitStatus() != exitNotFound) {
                        throw;
                    }
                    printJson(out,
                              nlohmann::ordered_json{
                                  {"section", section}, {"key", key}, {"error", failure.what()}});
                    out.flush();
                    throw;
                }
            }
            store.failNotFound(key);
        }
        // Asked of the library, which refuses a default where the configuration file is
        // missing.
        value = store.readOrDefault(key, *invocation.fallback);
        fallback = true;
    } else if (invocation.type == RequestedType::Integer && value->kind != ValueKind::None) {
        reading = store.readInteger(key);
        if (!reading) {
            throw ToolFailure(exitFailure, "the value of " + key + " is not an integer");
        }
    }
    if (invocation.json) {
        nlohmann::ordered_json json = entryJson(section, key, *value);
        if (reading) {
            json["type"] = "integer";
            json["integer"] = *reading;
        }
        if (fallback) {
            json["default"] = true;
        }
        if (invocation.showOrigin) {
            json["file"] = store.keyFile(key).value_or("");
        }
        printJson(out, json);
        return;
    }
    if (invocation.showOrigin) {
        out << originColumn(store, key);
    }
    if (reading) {
        out << *reading << '\n';
    } else if (invocation.showOrigin && value->kind == ValueKind::None) {
        out << '\n';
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

// --show-origin: the file of each key, in the order the keys print.
void addOrigins(ConfigStore& store, const std::vector<Setting>& settings, bool withSubtree,
                std::vector<std::string>& files) {
    for (const Setting& setting : settings) {
        files.push_back(store.keyFile(setting.key).value_or("-"));
        if (withSubtree) {
            addOrigins(store, setting.children, true, files);
        }
    }
}

void printSettings(ConfigStore& store, std::ostream& out, const Invocation& invocation,
                   const std::vector<Setting>& settings, bool tree) {
    const char* section = sectionOption(invocation.section());
    const bool withSubtree = tree || invocation.recursive;
    switch (invocation.layout) {
        case Layout::Json: {
            nlohmann::ordered_json json = settingsJson(section, settings, tree);
            if (invocation.showOrigin) {
                for (size_t index = 0; index < settings.size(); ++index) {
                    json[index]["file"] = store.keyFile(settings[index].key).value_or("");
                }
            }
            printJson(out, json);
            break;
        }
        case Layout::Flat:
            if (invocation.showOrigin) {
                std::vector<std::string> files;
                addOrigins(store, settings, withSubtree, files);
                printFlat(out, settings, withSubtree, invocation.nullTerminated, &files);
            } else {
                printFlat(out, settings, withSubtree, invocation.nullTerminated);
            }
            break;
        case Layout::Plain:
            if (tree) {
                printTree(out, settings);
            } else if (invocation.showOrigin) {
                std::vector<std::string> files;
                addOrigins(store, settings, false, files);
                printList(out, settings, &files);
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
    printSettings(store, out, invocation, settings, false);
}

void runTree(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    if (invocation.key.empty()) {
        std::vector<Setting> settings = sectionSettings(store, true);
        printSettings(store, out, invocation, settings, true);
        return;
    }
    std::optional<Setting> setting = settingAt(store, invocation.key, true);
    if (!setting) {
        store.failNotFound(invocation.key);
    }
    if (invocation.layout == Layout::Json) {
        printJson(out, settingJson(sectionOption(invocation.section()), *setting, true));
    } else {
        printSettings(store, out, invocation, {*setting}, true);
    }
}

// Whether the user answers yes on the standard input to `question`, asked on the standard
// error stream.
bool confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cerr << '\n';
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

void listKeys(const std::vector<Setting>& settings, std::vector<std::string>& keys) {
    for (const Setting& setting : settings) {
        keys.push_back(setting.key);
        listKeys(setting.children, keys);
    }
}

int runReset(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, true);
    } else {
        std::optional<Setting> setting = settingAt(store, invocation.key, true);
        if (!setting) {
            store.failNotFound(invocation.key);
        }
        settings.push_back(std::move(*setting));
    }
    std::vector<std::string> keys;
    listKeys(settings, keys);
    if (keys.empty()) {
        return exitSuccess;
    }
    if (!invocation.confirmed) {
        for (const std::string& key : keys) {
            std::cerr << "  " << escapeControls(key) << '\n';
        }
        const std::string where =
            invocation.key.empty()
                ? std::string("the whole ") + sectionOption(store.section()) + " section"
                : escapeControls(invocation.key) + " and everything below it";
        if (!confirm("Delete " + where + " (" + std::to_string(keys.size()) +
                     (keys.size() == 1 ? " key)?" : " keys)?"))) {
            throw ToolFailure(exitUsage, "nothing deleted");
        }
    }
    std::vector<SettingChange> changes;
    for (const Setting& setting : settings) {
        changes.push_back({setting.key, true, {}});
    }
    store.apply(changes);
    for (const std::string& key : keys) {
        out << "removed " << escapeControls(key) << '\n';
    }
    return exitSuccess;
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
    // A file that is no configuration document would read as empty to some entries, and be
    // rewritten by others: the command stops at it first, saying what is wrong. A watch
    // starts all the same, and says so: the file may be half way through an edit.
    for (uint32_t section : invocation.sections) {
        if (invocation.command == Command::Watch) {
            break;
        }
        if (section == store.section()) {
            store.keyFile(invocation.key);
        } else if (ConfigStore other(library, directory, section); !other.sectionFileMissing()) {
            other.keyFile(invocation.key);
        }
    }
    if (invocation.command == Command::Dump) {
        return runDump(library, directory, invocation, out);
    }
    if (invocation.command == Command::Load) {
        return runLoad(library, directory, invocation, out);
    }
    if (invocation.command == Command::Edit) {
        return runEdit(library, directory, invocation);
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
