// How a program other than the library gives a configuration file a new version, for the tests
// of changes seen across processes on file systems with coarse timestamps (here and in the NFS
// guest's checks, which use nothing else of the harness): every version of the file has the
// same size, so that only its content and its times can tell them apart.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vemra_test {

// `number` as the four digits a version of the file holds.
inline std::string fourDigits(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", number % 10000);
    return text;
}

// The configuration file with the keys A and B holding `a` and `b`; every version is as long.
inline std::string sameSizeConfiguration(int a, int b) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <A value=\"" +
           fourDigits(a) + "\"/>\n  <B value=\"" + fourDigits(b) + "\"/>\n</daxo_vemrakit>\n";
}

// Writes all of `bytes` to `descriptor`; false when a write fails.
inline bool writeAll(int descriptor, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// The ways a foreign program writes a file.
enum class ForeignWrite {
    // Over the old bytes, in the same file.
    inPlace,
    // Truncated to nothing, then written, in the same file.
    truncating,
    // A new file `directory`/new.tmp, renamed over the old one.
    byRename,
};

// Gives the file at `path` the content `bytes` as `how` writes; true when every call succeeded.
inline bool writeForeign(ForeignWrite how, const std::string& directory, const std::string& path,
                         const std::string& bytes) {
    const std::string target = how == ForeignWrite::byRename ? directory + "/new.tmp" : path;
    const int flags = O_WRONLY | O_CLOEXEC | (how == ForeignWrite::inPlace ? 0 : O_TRUNC) |
                      (how == ForeignWrite::byRename ? O_CREAT : 0);
    const int file = ::open(target.c_str(), flags, 0644);
    const bool written = file >= 0 && writeAll(file, bytes);
    const bool closed = file >= 0 && ::close(file) == 0;
    return written && closed &&
           (how != ForeignWrite::byRename || std::rename(target.c_str(), path.c_str()) == 0);
}

}  // namespace vemra_test
