/*
 * Reads settings with their whole subtrees, the section's when no key is given and otherwise the
 * one key's, and hands them to the shared printers.
 */
#include "tree_command.h"

#include <optional>
#include <vector>

#include "key_failure.h"
#include "list_command.h"
#include "output.h"
#include "section_file.h"
#include "settings.h"

namespace vemra_tool {

void runTree(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    if (invocation.key.empty()) {
        std::vector<Setting> settings = sectionSettings(store, true);
        printSettings(store, out, invocation, settings, true);
        return;
    }
    std::optional<Setting> setting = settingAt(store, invocation.key, true);
    if (!setting) {
        // Has to raise, since the lines below dereference the setting without another test.
        failNotFound(store, invocation.key);
    }
    if (invocation.layout == Layout::Json) {
        printJson(out, settingJson(sectionOption(invocation.section()), *setting, true));
    } else {
        printSettings(store, out, invocation, {*setting}, true);
    }
}

}  // namespace vemra_tool
