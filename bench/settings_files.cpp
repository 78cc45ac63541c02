/*
 * Generates the benchmark settings in one pass that feeds two open streams, so the XML and the INI
 * file receive each key and value together. The expected answers in the returned SettingsFile are
 * computed by the helpers that produced the file contents, not read back, so loop and results must
 * keep using the same formulas. A stream goes from openForWriting to finish, where write errors
 * become exceptions; if an exception comes earlier, its deleter closes it. Target directories must
 * exist beforehand, and one below a ScratchDirectory lasts only as long as that object.
 */
#include "settings_files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vemra_bench {

namespace {

constexpr char rootElement[] = "daxo_vemrakit";
constexpr char namedValueElement[] = "twoValuesNode";
constexpr char namedValueName[] = "Named value";
// Added to the middle group's number, both in the element written and in the returned namedValue:
// 100 groups give 50 + 7 = 57.
constexpr int namedValueOffset = 7;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

// Files are streamed out, never built in memory: the memory benchmark forks from this
// process and must start from a small one.
OutputFile openForWriting(const std::string& path) {
    OutputFile file(std::fopen(path.c_str(), "w"));
    if (file == nullptr) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    return file;
}

void finish(OutputFile file, const std::string& path) {
    // The fprintf calls go unchecked because the stream's error flag stays set until it is asked
    // here. fclose flushes the last buffer and can fail by itself, so its result counts too;
    // release() keeps the deleter from closing the stream a second time.
    if (std::ferror(file.get()) != 0 || std::fclose(file.release()) != 0) {
        throw std::runtime_error("Cannot write " + path);
    }
}

int integerValueOf(int group, int key) {
    return group * SettingsFile::keysPerGroup + key;
}

std::string textValueOf(int group, int key) {
    // Only letters, digits, spaces and a dot, so the text goes into XML and INI without escaping.
    return "Setting text " + std::to_string(group) + "." + std::to_string(key);
}

// "Group12", or "Block3/Group12" in blocks of groupsPerBlock.
std::string groupPath(int group, int groupsPerBlock) {
    if (groupsPerBlock <= 0) {
        return "Group" + std::to_string(group);
    }
    // Groups are numbered through the whole file: group 72 at 20 a block is 72 / 20 = 3 and 72 %
    // 20 = 12, so Block3/Group12.
    return "Block" + std::to_string(group / groupsPerBlock) + "/Group" +
           std::to_string(group % groupsPerBlock);
}

std::string keyPath(int group, int key, int groupsPerBlock) {
    return groupPath(group, groupsPerBlock) + "/Key" + std::to_string(key);
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemra-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern itself becomes the path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), pattern);
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::subdirectory(const std::string& name) const {
    std::string directory = path_ + "/" + name;
    std::filesystem::create_directory(directory);
    return directory;
}

SettingsFile writeSettingsFile(const std::string& directory, int keys, int integerOffset,
                               int groupsPerBlock) {
    SettingsFile settings;
    settings.keys = keys;
    settings.directory = directory;
    settings.xmlPath = directory + "/" + configFileName;
    settings.iniPath = directory + "/" + iniFileName;

    // Rounded up, so 25 keys make 3 groups and the last holds 5.
    const int groups = (keys + SettingsFile::keysPerGroup - 1) / SettingsFile::keysPerGroup;
    OutputFile xml = openForWriting(settings.xmlPath);
    OutputFile ini = openForWriting(settings.iniPath);
    std::fprintf(xml.get(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<%s>\n", rootElement);
    // Keys 4 and 5 exist in every full group; the middle group of a 20-key file is full.
    const int middle = groups / 2;
    int written = 0;
    const bool blocks = groupsPerBlock > 0;
    for (int group = 0; group < groups; ++group) {
        // The element names of the group, and their indent.
        const int name = blocks ? group % groupsPerBlock : group;
        const char* indent = blocks ? "    " : "  ";
        if (blocks && name == 0) {
            std::fprintf(xml.get(), "  <Block%d>\n", group / groupsPerBlock);
        }
        std::fprintf(xml.get(), "%s<Group%d>\n", indent, name);
        std::fprintf(ini.get(), "[%s]\n", groupPath(group, groupsPerBlock).c_str());
        for (int key = 0; key < SettingsFile::keysPerGroup && written < keys; ++key, ++written) {
            if (key % 2 == 0) {
                const int value = integerValueOf(group, key) + integerOffset;
                std::fprintf(xml.get(), "%s  <Key%d value=\"%d\"/>\n", indent, key, value);
                std::fprintf(ini.get(), "Key%d=%d\n", key, value);
            } else {
                const std::string value = textValueOf(group, key);
                std::fprintf(xml.get(), "%s  <Key%d value=\"%s\"/>\n", indent, key,
                             value.c_str());
                std::fprintf(ini.get(), "Key%d=%s\n", key, value.c_str());
            }
        }
        // Only the XML gets the named value; the INI file has no counterpart.
        if (group == middle) {
            std::fprintf(xml.get(), "%s  <%s name=\"%s\" value=\"%d\"/>\n", indent,
                         namedValueElement, namedValueName, middle + namedValueOffset);
        }
        std::fprintf(xml.get(), "%s</Group%d>\n", indent, name);
        // The last block may be short: 45 groups at 20 a block end with group 44, named 4, and
        // without the second test Block2 would stay open.
        if (blocks && (name == groupsPerBlock - 1 || group == groups - 1)) {
            std::fprintf(xml.get(), "  </Block%d>\n", group / groupsPerBlock);
        }
        std::fprintf(ini.get(), "\n");
    }
    std::fprintf(xml.get(), "</%s>\n", rootElement);
    finish(std::move(xml), settings.xmlPath);
    finish(std::move(ini), settings.iniPath);

    // Keys 4 and 5 of the middle group are in the file from 21 keys on, when that group is no
    // longer the last; with 12 keys it is group 1, which holds only Key0 and Key1.
    settings.integerKey = keyPath(middle, 4, groupsPerBlock);
    settings.integerValue = integerValueOf(middle, 4) + integerOffset;
    settings.textKey = keyPath(middle, 5, groupsPerBlock);
    settings.textValue = textValueOf(middle, 5);
    settings.writtenKey = keyPath(0, 0, groupsPerBlock);
    settings.namedKey = groupPath(middle, groupsPerBlock) + "/" + namedValueName;
    settings.namedValue = middle + namedValueOffset;
    settings.missingKey = groupPath(middle, groupsPerBlock) + "/Missing";
    return settings;
}

SettingsFile copySettingsFile(const SettingsFile& source, const std::string& directory) {
    SettingsFile copy = source;
    copy.directory = directory;
    copy.xmlPath = directory + "/" + configFileName;
    copy.iniPath = directory + "/" + iniFileName;
    // copy_file throws when its target exists, so the directory must not hold these files yet.
    std::filesystem::copy_file(source.xmlPath, copy.xmlPath);
    std::filesystem::copy_file(source.iniPath, copy.iniPath);
    return copy;
}

// The parent's name is written unescaped and must be a valid element name. The file has the same
// name as writeSettingsFile's, so the two need separate directories.
std::string writeSiblingsFile(const std::string& directory, const std::string& parent, int count) {
    const std::string path = directory + "/" + configFileName;
    OutputFile xml = openForWriting(path);
    std::fprintf(xml.get(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<%s>\n  <%s>\n",
                 rootElement, parent.c_str());
    for (int index = 0; index < count; ++index) {
        std::fprintf(xml.get(), "    <Key%d value=\"%d\"/>\n", index, index);
    }
    std::fprintf(xml.get(), "  </%s>\n</%s>\n", parent.c_str(), rootElement);
    finish(std::move(xml), path);
    return path;
}

std::string siblingKey(const std::string& parent, int index) {
    return parent + "/Key" + std::to_string(index);
}

}  // namespace vemra_bench
