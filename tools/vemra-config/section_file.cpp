/*
 * Tests for, creates and reports on the file that belongs to a section as a whole. Whether it is
 * missing is judged from the path the library gives, and an empty path does not count as missing.
 * requireConfigurationFiles relies on the library's answer first and looks at the files themselves
 * only when both sections report CFG_NOT_FOUND.
 */
#include "section_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "key_failure.h"
#include "library_failure.h"
#include "tool_failure.h"

namespace vemra_tool {

const char* sectionOption(uint32_t section) {
    return section == 0 ? "personal" : "shared";
}

bool fileExists(const std::string& path) {
    struct stat status;
    // lstat does not follow a link, so a dangling one is found. Any error but ENOENT, such as a
    // denied search of the directory, counts as existing, because absence has not been shown.
    return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

bool sectionFileMissing(const vemra::Settings& store) {
    const std::string path = store.sectionFile();
    return !path.empty() && !fileExists(path);
}

void failSectionFileMissing(const vemra::Settings& store) {
    std::string start = "vemra-config";
    if (store.section() != vemra::Section::personal) {
        start += " --section shared";
    }
    const std::string path = store.sectionFile();
    // Without a path the message names the section instead, as in "shared does not exist".
    throw ToolFailure(exitNotFound, (path.empty() ? sectionOption(store.section()) : path) +
                                        " does not exist (run \"" + start + " init\" to start it)");
}

void createSectionFile(const vemra::Settings& store) {
    vemra::Result<void> created = store.createSectionFile(std::nothrow);
    if (!created) {
        const vemra::Error& error = created.error();
        // The library's report names the file and the system's reason whole.
        throw ToolFailure(error.status() == CFG_NOT_FOUND ? exitNotFound : exitFailure,
                          error.report().empty() ? describeStatus(error) : error.report());
    }
}

void requireConfigurationFiles(const vemra::Config& config, vemra::Section section) {
    const vemra::Section other =
        section == vemra::Section::personal ? vemra::Section::shared : vemra::Section::personal;
    for (vemra::Section each : {section, other}) {
        // A section that fails for another reason has files: the command's own call reports
        // the failure.
        vemra::Result<vemra::Children> keys = config.section(std::nothrow, each);
        // One section with files is enough: a command on an empty personal section passes when
        // shared has some.
        if (keys || keys.error().status() != CFG_NOT_FOUND) {
            return;
        }
    }
    // A section file that is there and cannot be read is no missing configuration.
    for (vemra::Section each : {section, other}) {
        const vemra::Settings store = config.settings(each);
        if (!sectionFileMissing(store)) {
            // Called for the failure it may raise; if it returns, the general message below is
            // used.
            keyFile(store, "");
        }
    }
    throw ToolFailure(exitNotFound, "no configuration files in " + config.directory() +
                                        " (run \"vemra-config init\" to start one)");
}

}  // namespace vemra_tool
