#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>

#include "apply_changes.h"
#include "dump_load.h"
#include "edit_command.h"
#include "key_failure.h"
#include "library_choice.h"
#include "open_config.h"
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
    const vemra::Config config =
        openConfig(loadLibrary(chooseLibrary(invocation.library)), directory);
    // Nothing is created when any of the files exists: init starts a directory, it does not
    // repair one.
    for (uint32_t section : invocation.sections) {
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(section));
        const std::string path = store.sectionFile();
        if (fileExists(path)) {
            std::string why;
            try {
                keyFile(store, "");
            } catch (const ToolFailure& failure) {
                // A broken file is the likely reason to run init; say what is wrong with it.
                why = " (" + std::string(failure.what()) + "; move it away to start anew)";
            }
            throw ToolFailure(exitFailure, path + " exists already; init leaves it alone" + why);
        }
    }
    for (uint32_t section : invocation.sections) {
        createSectionFile(config.settings(static_cast<vemra::Section>(section)));
    }
}

// The file `key` lives in and a tab, for --show-origin.
std::string originColumn(const vemra::Settings& store, const std::string& key) {
    return keyFile(store, key).value_or("-") + "\t";
}

// What get --default gives for a missing key: the default, where the key's file exists (the
// library reads a default only from a file), else the failure of a missing file.
SettingValue fallbackValue(const vemra::Settings& store, const std::string& key,
                           const SettingValue& fallback) {
    if (!keyFile(store, key)) {
        failNotFound(store, key);
    }
    return fallback;
}

void runGet(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    const char* section = sectionOption(invocation.section());
    const std::optional<vemra::Reading> stored = readingAt(store, key);
    std::optional<SettingValue> value;
    if (stored) {
        value = valueOf(*stored);
    }
    std::optional<int32_t> reading;
    bool fallback = false;
    if (!value) {
        if (!invocation.fallback) {
            if (invocation.json) {
                // Scripts reading JSON get JSON, also for a missing key; the status tells too.
                try {
                    failNotFound(store, key);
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
            failNotFound(store, key);
        }
        value = fallbackValue(store, key, *invocation.fallback);
        fallback = true;
    } else if (invocation.type == RequestedType::Integer && value->kind != ValueKind::None) {
        // The library's reading of the stored text: "007" gives 7.
        reading = stored->integer;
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
            json["file"] = keyFile(store, key).value_or("");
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

int runQuery(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    // A key whose file does not exist is not found, whether it could be written or not.
    if (!keyFile(store, key)) {
        failNotFound(store, key);
    }
    const vemra::Result<bool> exists = store.exists(std::nothrow, key);
    if (!exists) {
        failKey(store, exists.error(), key);
    }
    const vemra::Result<bool> writable = store.writable(std::nothrow, key);
    if (!writable) {
        failKey(store, writable.error(), key);
    }
    if (!invocation.quiet) {
        if (exists.value()) {
            out << "exists\n";
        }
        if (writable.value()) {
            out << "writable\n";
        }
    }
    return exists.value() ? exitSuccess : exitNotFound;
}

// --show-origin: the file of each key, in the order the keys print.
void addOrigins(const vemra::Settings& store, const std::vector<Setting>& settings,
                bool withSubtree, std::vector<std::string>& files) {
    for (const Setting& setting : settings) {
        files.push_back(keyFile(store, setting.key).value_or("-"));
        if (withSubtree) {
            addOrigins(store, setting.children, true, files);
        }
    }
}

void printSettings(const vemra::Settings& store, std::ostream& out, const Invocation& invocation,
                   const std::vector<Setting>& settings, bool tree) {
    const char* section = sectionOption(invocation.section());
    const bool withSubtree = tree || invocation.recursive;
    switch (invocation.layout) {
        case Layout::Json: {
            nlohmann::ordered_json json = settingsJson(section, settings, tree);
            if (invocation.showOrigin) {
                for (size_t index = 0; index < settings.size(); ++index) {
                    json[index]["file"] = keyFile(store, settings[index].key).value_or("");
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

void runList(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, invocation.recursive);
    } else {
        if (!readingAt(store, invocation.key)) {
            failNotFound(store, invocation.key);
        }
        settings = settingsBelow(store, invocation.key, invocation.recursive);
    }
    printSettings(store, out, invocation, settings, false);
}

void runTree(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    if (invocation.key.empty()) {
        std::vector<Setting> settings = sectionSettings(store, true);
        printSettings(store, out, invocation, settings, true);
        return;
    }
    std::optional<Setting> setting = settingAt(store, invocation.key, true);
    if (!setting) {
        failNotFound(store, invocation.key);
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

int runReset(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, true);
    } else {
        std::optional<Setting> setting = settingAt(store, invocation.key, true);
        if (!setting) {
            failNotFound(store, invocation.key);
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
    applyChanges(store, changes);
    for (const std::string& key : keys) {
        out << "removed " << escapeControls(key) << '\n';
    }
    return exitSuccess;
}

int runVersion(const Invocation& invocation, std::ostream& out) {
    out << "vemra-config " << toolVersion << '\n';
    out.flush();
    const std::string path = chooseLibrary(invocation.library);
    const vemra::Library library = loadLibrary(path);
    out << "library " << library.version() << " (" << path << ")\n";
    return exitSuccess;
}

// set: stores `value` at `key`, or the key without a value for kind None.
void setValue(const vemra::Settings& store, const std::string& key, const SettingValue& value) {
    vemra::Result<void> stored;
    switch (value.kind) {
        case ValueKind::Integer:
            stored = store.set(std::nothrow, key, value.integer);
            break;
        case ValueKind::Text:
            stored = store.set(std::nothrow, key, value.text);
            break;
        case ValueKind::None:
            stored = store.set(std::nothrow, key, std::nullopt);
            break;
    }
    if (!stored) {
        failKey(store, stored.error(), key);
    }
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
            if (const vemra::Result<void> erased = store.erase(std::nothrow, invocation.key);
                !erased) {
                failKey(store, erased.error(), invocation.key);
            }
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
