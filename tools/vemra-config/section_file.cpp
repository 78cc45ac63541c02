#include "section_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_failure.h"

namespace vemra_tool {

namespace {

// An empty configuration document: the declaration and the root element of the format.
constexpr const char* emptyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit/>\n";

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

const char* sectionName(uint32_t section) {
    return section == 0 ? "Personal" : "Shared";
}

const char* sectionOption(uint32_t section) {
    return section == 0 ? "personal" : "shared";
}

std::string sectionFilePath(const std::string& directory, uint32_t section) {
    return directory + "/" + sectionName(section) + ".xml";
}

bool sectionFileExists(const std::string& directory, uint32_t section) {
    struct stat status;
    return lstat(sectionFilePath(directory, section).c_str(), &status) == 0 || errno != ENOENT;
}

void createSectionFile(const std::string& directory, uint32_t section) {
    const std::string path = sectionFilePath(directory, section);
    // O_EXCL refuses an existing file and a link of any kind, also one planted just now.
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw ToolFailure(exitFailure, path + " exists already; init leaves it alone");
        }
        throw ToolFailure(error == ENOENT ? exitNotFound : exitFailure,
                          systemError("cannot create " + path, error));
    }
    const size_t length = std::strlen(emptyDocument);
    size_t written = 0;
    int error = 0;
    while (written < length && error == 0) {
        const ssize_t count = write(descriptor, emptyDocument + written, length - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0 && fsync(descriptor) != 0) {
        error = errno;
    }
    if (close(descriptor) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error != 0) {
        // A half-written file would fail every later command; the directory is as it was.
        unlink(path.c_str());
        throw ToolFailure(exitFailure, systemError("cannot write " + path, error));
    }
}

}  // namespace vemra_tool
