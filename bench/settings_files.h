// Generated settings for the benchmarks: configuration files shaped like a real host's
// (groups of keys holding their setting in a "value" attribute) and the same settings as an
// INI file for the QSettings peer. Everything lives below one temporary directory.
#pragma once

#include <string>
#include <vector>

namespace vemra_bench {

// The temporary directory every generated file goes to; removed with everything in it when
// the object goes.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::string& path() const { return path_; }
    // A new, empty directory below it.
    std::string subdirectory(const std::string& name) const;

  private:
    std::string path_;
};

// The name of the configuration file every benchmark directory holds: the personal section's
// own file, so every key of section 0 resolves to it.
inline constexpr char configFileName[] = "Personal.xml";
inline constexpr char iniFileName[] = "settings.ini";

// One settings directory of `keys` keys in groups of keysPerGroup. Even keys hold integers,
// odd keys texts. The middle group also holds one named value element (namedKey).
struct SettingsFile {
    static constexpr int keysPerGroup = 10;

    int keys = 0;
    std::string directory;
    std::string xmlPath;
    std::string iniPath;
    // An integer and a text key of the group in the middle of the file, as key paths
    // ("Group100/Key4"), and their values.
    std::string integerKey;
    std::string textKey;
    int integerValue = 0;
    std::string textValue;
    // An integer key of the first group, which the writing benchmarks change.
    std::string writtenKey;
    // A key of the middle group held by a named value element, and its integer value.
    std::string namedKey;
    int namedValue = 0;
    // A key of the middle group that the file does not hold.
    std::string missingKey;
};

// Writes Personal.xml and settings.ini with `keys` keys into `directory`. Every integer is
// `integerOffset` more than in a file written with none. With `groupsPerBlock`, the groups go
// into blocks of that many ("Block3/Group12/Key4"), their names repeating from block to
// block: the module refuses a file of more distinct element names than a host's settings
// have, as it refuses any file whose parse would cost without bound, and a file of more than
// about 100,000 groups, each of its own name, is one.
SettingsFile writeSettingsFile(const std::string& directory, int keys, int integerOffset = 0,
                               int groupsPerBlock = 0);

// A copy of `source` in `directory` (XML and INI), for benchmarks that change the file.
SettingsFile copySettingsFile(const SettingsFile& source, const std::string& directory);

// Writes a configuration file into `directory` whose root holds one element `parent` with
// `count` children Key0..Key<count-1>, each holding its index as value.
std::string writeSiblingsFile(const std::string& directory, const std::string& parent, int count);

// The key path of a child written by writeSiblingsFile.
std::string siblingKey(const std::string& parent, int index);

}  // namespace vemra_bench
