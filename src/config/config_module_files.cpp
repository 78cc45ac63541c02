// ConfigModule: which configuration file, of the directory it indexes, holds a key, and why
// that file cannot be read when it cannot; and the creation of a section's own file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "config/config_module.h"
#include "config/config_names.h"
#include "config/file_name.h"
#include "config/store_origin.h"
#include "support/file_descriptor.h"
#include "support/file_writing.h"

std::string ConfigModule::configFileName(const ConfigKey& key) const {
    return chooseConfigFileName(
        sectionName(key.section), key.path,
        [this](const std::string& name) { return index_.count(name) != 0; });
}

StoredFile ConfigModule::configFileOf(const ConfigKey& key) {
    return fileNamed(configFileName(key));
}

StoredFile ConfigModule::fileNamed(const std::string& name) {
    auto entry = index_.find(name);
    if (entry != index_.end()) {
        return {entry->second.path(), &entry->second};
    }
    return {pathInDirectory(name), nullptr};
}

void ConfigModule::createSectionFile(uint32_t section) {
    const std::string name = sectionFileName(section);
    const std::string path = pathInDirectory(name);
    // O_EXCL refuses an existing file and a link of any kind, also one planted just now.
    Pellux::Util::FileDescriptor file(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (file.get() < 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw DAXO::IOException(storeOrigin(OriginLine::sectionFileNotCreated),
                                    "Configuration file '" + path + "' exists already");
        }
        const std::string message = "Configuration file '" + path + "' cannot be created: " +
                                    std::generic_category().message(error);
        if (error == ENOENT) {
            throw DAXO::NotFoundException(storeOrigin(OriginLine::sectionFileNotCreated), message);
        }
        throw DAXO::IOException(storeOrigin(OriginLine::sectionFileNotCreated), message);
    }
    try {
        Pellux::Util::writeAll(file.get(), emptyConfigDocument(), 0);
        Pellux::Util::syncFile(file.get());
        // The new name too: without it a power loss can take the file away again after the
        // call said it was made.
        const Pellux::Util::FileDescriptor directory(
            ::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0) {
            Pellux::Util::throwSystemError(errno);
        }
        Pellux::Util::syncDirectory(directory.get(), file.get());
        if (file.close() != 0 && errno != EINTR) {
            Pellux::Util::throwSystemError(errno);
        }
        index_.try_emplace(name, path, &lockFiles_);
    } catch (const std::system_error& failure) {
        // A file cut short would fail every later operation; the directory stays as it was.
        ::unlink(path.c_str());
        throw DAXO::IOException(
            storeOrigin(OriginLine::sectionFileNotCreated),
            "Configuration file '" + path + "' cannot be written: " + failure.code().message());
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

std::string ConfigModule::keyFile(const ConfigKey& key) {
    ConfigKey chosen = key;
    if (chosen.path == nullptr) {
        chosen.path = "";
    }
    const StoredFile file = configFileOf(chosen);
    struct stat status;
    if (lstat(file.path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        throw DAXO::NotFoundException(storeOrigin(418),
                                      "Configuration file '" + file.path + "' not found!");
    }
    try {
        const CachedDocument& cached = documentToRead(chosen, file, ReadLocking::whenParsing, 421);
        const xmlNode* root = xmlDocGetRootElement(cached.document().get());
        if (root != nullptr &&
            xmlStrEqual(root->name, reinterpret_cast<const xmlChar*>(ConfigNames::rootElement))) {
            return file.path;
        }
    } catch (const DAXO::NotFoundException&) {
        // Every other entry stops here, silent as the not-found kind is; this one tells why.
    }
    std::string problem;
    try {
        problem = configFileProblem(file.path);
    } catch (const ConfigFileReadError& failure) {
        if (failure.error() == ENOENT || failure.error() == ENOTDIR) {
            throw DAXO::NotFoundException(storeOrigin(428),
                                          "Configuration file '" + file.path + "' not found!");
        }
        throw DAXO::IOException(storeOrigin(431), "Configuration file '" + file.path +
                                                      "' could not be read: " + failure.what());
    }
    if (problem.empty()) {
        // Replaced by a sound file since the read above, or a file the module's index does
        // not hold (created after the module): the key's reads decide which.
        return file.path;
    }
    throw DAXO::IOException(storeOrigin(437),
                            file.path + " is not a configuration file: " + problem);
}
