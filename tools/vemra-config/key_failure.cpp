#include "key_failure.h"

#include "library_failure.h"
#include "section_file.h"
#include "tool_failure.h"

namespace vemra_tool {

std::optional<std::string> keyFile(const vemra::Settings& store, const std::string& key) {
    vemra::Result<std::optional<std::string>> file = store.file(std::nothrow, key);
    if (!file) {
        failWithReport(file.error(),
                       file.error().status() == CFG_INVALID_ARGUMENT ? exitUsage : exitFailure, "");
    }
    return std::move(file.value());
}

void failNotFound(const vemra::Settings& store, const std::string& key) {
    if (sectionFileMissing(store)) {
        failSectionFileMissing(store);
    }
    // The file of the key tells a missing key from a missing file; it ends the tool itself,
    // saying what is wrong, for a file that is no configuration document.
    if (!keyFile(store, key)) {
        throw ToolFailure(exitNotFound, "the configuration file of " + key + " does not exist");
    }
    throw ToolFailure(exitNotFound, "key not found: " + key);
}

void failKey(const vemra::Settings& store, const vemra::Error& error, const std::string& key) {
    const ConfigStatus status = error.status();
    if (status == CFG_NOT_FOUND) {
        failNotFound(store, key);
    }
    // A key of a section without its own file fails as a file-system error; for the user it
    // is a directory that was never started.
    if (status == CFG_FAILED && sectionFileMissing(store)) {
        failSectionFileMissing(store);
    }
    // A file that is no configuration document fails writes as a refused argument: the file
    // is what the user must hear of.
    const std::optional<std::string> file = keyFile(store, key);
    if (error.isLogicError()) {
        failWithReport(error, exitUsage, "the library refuses " + key + ": ");
    }
    if (error.report().empty()) {
        throw ToolFailure(exitFailure, describeStatus(error));
    }
    // Every failure names the file it met, also where the library's text does not.
    if (file && error.reason().find(*file) == std::string::npos) {
        failWithReport(error, exitFailure, *file + ": ");
    }
    failWithReport(error, exitFailure, "");
}

}  // namespace vemra_tool
