#include "section_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace vemra_tool {

const char* sectionOption(uint32_t section) {
    return section == 0 ? "personal" : "shared";
}

std::optional<std::string> sectionFilePath(const VemraConfigModuleV2* table,
                                           const std::string& directory, uint32_t section) {
    const char* name = table != nullptr ? table->sectionFileName(section) : nullptr;
    if (name == nullptr) {
        return std::nullopt;
    }
    return directory + "/" + name;
}

bool fileExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace vemra_tool
