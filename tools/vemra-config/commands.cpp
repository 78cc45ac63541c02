#include "commands.h"

#include <filesystem>
#include <system_error>

#include "config_library.h"
#include "output.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// The library resolves a relative directory against the executable's directory; a shell user
// means the working directory.
std::string absoluteDirectory(const std::string& directory) {
    std::error_code error;
    std::filesystem::path path = directory.empty() ? std::filesystem::current_path(error)
                                                   : std::filesystem::absolute(directory, error);
    if (error) {
        throw ToolFailure(exitFailure, "cannot find the working directory: " + error.message());
    }
    return path.string();
}

void runGet(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    const std::string& key = invocation.key;
    std::optional<SettingValue> value = store.read(key);
    if (!value) {
        if (!invocation.fallback) {
            store.failNotFound(key);
        }
        value = store.readOrDefault(key, *invocation.fallback);
    } else if (invocation.type == RequestedType::Integer && value->kind == ValueKind::Text) {
        throw ToolFailure(exitFailure, "the value of " + key + " is not an integer");
    } else if (invocation.type == RequestedType::Text && value->kind == ValueKind::Integer) {
        value = store.readText(key);
    }
    if (invocation.json) {
        printJson(out, valueJson(key, invocation.section == 0 ? "personal" : "shared", *value));
    } else {
        printValue(out, *value);
    }
}

void runQuery(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    const int32_t flags = store.query(invocation.key);
    if ((flags & KEY_EXISTS) != 0) {
        out << "exists\n";
    }
    if ((flags & KEY_WRITABLE) != 0) {
        out << "writable\n";
    }
}

void runList(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, false);
    } else {
        if (!store.read(invocation.key)) {
            store.failNotFound(invocation.key);
        }
        settings = settingsBelow(store, invocation.key, false);
    }
    if (invocation.json) {
        printJson(out, settingsJson(settings, false));
    } else {
        printList(out, settings);
    }
}

void runTree(ConfigStore& store, const Invocation& invocation, std::ostream& out) {
    if (invocation.key.empty()) {
        std::vector<Setting> settings = sectionSettings(store, true);
        if (invocation.json) {
            printJson(out, settingsJson(settings, true));
        } else {
            printTree(out, settings);
        }
        return;
    }
    std::optional<Setting> setting = settingAt(store, invocation.key, true);
    if (!setting) {
        store.failNotFound(invocation.key);
    }
    if (invocation.json) {
        printJson(out, settingJson(*setting, true));
    } else {
        printTree(out, {*setting});
    }
}

}  // namespace

int runCommand(const Invocation& invocation, std::ostream& out) {
    ConfigLibrary library(chooseLibrary(invocation.library));
    ConfigStore store(library.table(), absoluteDirectory(invocation.directory), invocation.section);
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
            runQuery(store, invocation, out);
            break;
        case Command::List:
            runList(store, invocation, out);
            break;
        case Command::Tree:
            runTree(store, invocation, out);
            break;
    }
    out.flush();
    if (!out) {
        throw ToolFailure(exitFailure, "cannot write the output");
    }
    return exitSuccess;
}

}  // namespace vemra_tool
