/*
 * Collects a list of setting changes into one batch on the store, applies it and turns a refusal
 * into a failure of the tool. The batch gathers first, and nothing is judged here until apply
 * returns its result. A refusal is first checked for a missing section file, and then reported
 * with or without the library's own report.
 */
#include "apply_changes.h"

#include <new>
#include <optional>
#include <set>
#include <string>

#include "key_failure.h"
#include "library_failure.h"
#include "section_file.h"
#include "tool_failure.h"

namespace vemra_tool {

void applyChanges(const vemra::Settings& store, const std::vector<SettingChange>& changes) {
    if (changes.empty()) {
        return;
    }
    vemra::Batch batch = store.change();
    for (const SettingChange& change : changes) {
        if (change.remove) {
            // A removal does not look at change.value, whatever its kind.
            batch.erase(change.key);
            continue;
        }
        switch (change.value.kind) {
            case ValueKind::Integer:
                batch.set(change.key, change.value.integer);
                break;
            case ValueKind::Text:
                batch.set(change.key, change.value.text);
                break;
            case ValueKind::None:
                // nullopt asks for the key without a value, which is not the same as an empty
                // text.
                batch.set(change.key, std::nullopt);
                break;
        }
    }
    // With std::nothrow the outcome is read from the result, so the error can be inspected below.
    const vemra::Result<void> applied = batch.apply(std::nothrow);
    if (applied) {
        return;
    }
    const vemra::Error& error = applied.error();
    const ConfigStatus status = error.status();
    if ((status == CFG_FAILED || status == CFG_NOT_FOUND) && sectionFileMissing(store)) {
        failSectionFileMissing(store);
    }
    // A file that is no configuration document fails a batch as a missing file or a refused
    // key; which file, and why, is told by the files of the keys.
    std::set<std::string> files;
    for (const SettingChange& change : changes) {
        if (std::optional<std::string> file = keyFile(store, change.key)) {
            if (files.insert(*file).second && files.size() > 64) {
                break;
            }
        }
    }
    if (error.report().empty()) {
        throw ToolFailure(status == CFG_NOT_FOUND ? exitNotFound : exitFailure,
                          "the changes were refused: " + describeStatus(error));
    }
    // A logic error ends with the usage status, any other with the general failure status.
    failWithReport(error, error.isLogicError() ? exitUsage : exitFailure,
                   "the changes were refused: ");
}

}  // namespace vemra_tool
