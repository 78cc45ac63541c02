/*
 * Reads the settings to delete with their subtrees, asks about them, deletes them in one batch and
 * reports each key. The list and the question go to the standard error stream, so `out` receives
 * only the keys removed. The batch names just the topmost settings, because a removal takes
 * everything below along; the flattened key list serves the question, the count and the report.
 */
#include "reset_command.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "apply_changes.h"
#include "key_failure.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// Whether the user answers yes on the standard input to `question`, asked on the standard
// error stream.
bool confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input counts as a no, so a run without an answer deletes nothing.
    if (!std::getline(std::cin, answer)) {
        std::cerr << '\n';
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Appends each key ahead of those below it.
void listKeys(const std::vector<Setting>& settings, std::vector<std::string>& keys) {
    for (const Setting& setting : settings) {
        keys.push_back(setting.key);
        listKeys(setting.children, keys);
    }
}

}  // namespace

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
    // Only an empty section gets here, as a named key that was found lists at least itself.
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
            // Thrown before the batch is built, so declining leaves the store as it was.
            throw ToolFailure(exitUsage, "nothing deleted");
        }
    }
    std::vector<SettingChange> changes;
    for (const Setting& setting : settings) {
        changes.push_back({setting.key, true, {}});
    }
    applyChanges(store, changes);
    // Reported only after applyChanges has returned, so a failure raised there prints no key as
    // removed.
    for (const std::string& key : keys) {
        out << "removed " << escapeControls(key) << '\n';
    }
    return exitSuccess;
}

}  // namespace vemra_tool
