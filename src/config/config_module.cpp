#include "config/config_module.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "config/config_names.h"
#include "config/file_name.h"
#include "config/store_origin.h"
#include "support/executable_path.h"

namespace {

// Relative directories are taken from where the host's executable lives, not from the
// working directory, so that a host finds its settings wherever it is started from.
std::string completeDirectory(const std::string& directory) {
    if (directory.empty()) {
        return boost::filesystem::current_path().string();
    }
    if (directory.front() == '/') {
        return directory;
    }
    std::string base = Pellux::Util::executableDirectory();
    if (base.empty()) {
        return directory;
    }
    return base.back() == '/' ? base + directory : base + "/" + directory;
}

}  // namespace

ConfigModule::ConfigModule(const std::string& directory, ErrorReportFunction report) {
    // The host's libxml2 defaults stay as they are: every parse and every save passes its own
    // options (no blanks kept, indented output), whichever thread it runs on.
    initialiseXmlLibrary();
    directory_ = completeDirectory(directory);
    scanDirectory();
    store_ = DocumentStore(Pellux::Util::fileSystemKindOf(directory_));
    store_.watchDirectory(directory_);
    reportFunction_ = report;
}

ConfigModule::ConfigModule(const std::string& directory, ErrorReport report)
    : ConfigModule(directory, ErrorReportFunction{nullptr}) {
    // Stored last, as create stores its function: a failure before is reported by the caller.
    reportFunction_ = report;
}

ConfigModule::~ConfigModule() = default;

std::string ConfigModule::pathInDirectory(const std::string& name) const {
    if (!directory_.empty() && directory_.back() == '/') {
        return directory_ + name;
    }
    return directory_ + "/" + name;
}

void ConfigModule::scanDirectory() {
    namespace fs = boost::filesystem;
    const fs::path directory(directory_);
    if (!fs::exists(fs::status(directory))) {
        throw DAXO::NotFoundException(
            storeOrigin(OriginLine::directoryMissing), "Configuration directory '" + directory_ + "' does not exist");
    }
    for (fs::directory_iterator entry(directory), end; entry != end; ++entry) {
        std::string name = entry->path().filename().string();
        // Only names ending in ".xml" are looked at, and an entry whose status cannot be read
        // is indexed all the same: one unreadable entry must not stop every module over a
        // shared directory; using that file fails instead.
        boost::system::error_code unreadable;
        if (!hasConfigFileExtension(name) ||
            fs::is_directory(fs::status(entry->path(), unreadable))) {
            continue;
        }
        std::string path = pathInDirectory(name);
        index_.try_emplace(std::move(name), std::move(path), &lockFiles_);
    }
}
