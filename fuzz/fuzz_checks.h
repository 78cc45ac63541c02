// What both fuzz harnesses check after every call into the entry table: documented status
// codes, the error-report contract, well-formed files, and a configuration directory that
// nothing leaves.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "vemra_config.h"

namespace fuzz_checks {

inline const VemraConfigModuleV1& table = Vemra_Config_Module_V1;

// Ends the run with a message that names the broken rule; libFuzzer keeps the input.
[[noreturn]] inline void violated(const std::string& rule, const std::string& detail = {}) {
    std::fprintf(stderr, "\n*** broken rule: %s%s%s\n", rule.c_str(), detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string statusText(ConfigStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

// The report function given to create. A report must come once per failing call, never for
// a success or a failure of the not-found kind, and be a readable text.
struct Reports {
    static inline int count = 0;
    static inline std::string last;

    static void report(const char* message) {
        if (message == nullptr) {
            violated("a report text is null");
        }
        ++count;
        last = message;  // reads the whole text: a missing terminator shows under ASan
        if (last.empty()) {
            violated("a report text is empty");
        }
    }
    static void clear() {
        count = 0;
        last.clear();
    }
};

enum class Entry { setValue, nextChild, other };

// `status` came from `entry` after Reports::clear(); checks the code and the reports.
inline void checkStatus(ConfigStatus status, Entry entry, const char* call) {
    bool documented = false;
    bool reported = false;
    switch (status) {
        case CFG_OK:
        case CFG_NOT_FOUND:
            documented = true;
            break;
        case CFG_NO_MORE_CHILDREN:
            documented = entry == Entry::nextChild;
            break;
        case CFG_FAILED:
        case CFG_INVALID_ARGUMENT:
            documented = true;
            reported = true;
            break;
        case CFG_INVALID_VALUE:
            // Only setValue's own checks give it, and checks are never reported.
            documented = entry == Entry::setValue;
            break;
        default:
            // CFG_ACCESS_DENIED among them: nothing in the module raises it.
            break;
    }
    if (!documented) {
        violated(std::string(call) + " gave an undocumented status", statusText(status));
    }
    if (Reports::count != (reported ? 1 : 0)) {
        violated(std::string(call) + " reported " + std::to_string(Reports::count) +
                     " times for status " + statusText(status),
                 Reports::last);
    }
    Reports::clear();
}

// libxml2's own verdict on a file, with the parser settings the module reads with.
inline bool parsesAsXml(const std::string& path) {
    xmlDoc* document =
        xmlReadFile(path.c_str(), nullptr,
                    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        return false;
    }
    xmlFreeDoc(document);
    return true;
}

inline std::string readBytes(const std::string& path) {
    std::string bytes;
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        return "<missing>";
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(file, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
    close(file);
    return bytes;
}

inline void writeBytes(const std::string& path, const void* data, size_t size) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        violated("cannot write the scratch file " + path, std::strerror(errno));
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = write(file, bytes, size);
        if (count <= 0) {
            violated("cannot write the scratch file " + path, std::strerror(errno));
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    close(file);
}

inline std::set<std::string> listing(const std::string& directory) {
    std::set<std::string> names;
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr) {
        violated("cannot list " + directory, std::strerror(errno));
    }
    while (const dirent* entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.insert(entry->d_name);
        }
    }
    closedir(stream);
    return names;
}

// A scratch root made once per process, holding only the configuration directory "config";
// removed when the process ends normally. It lives under $TMPDIR (or /tmp).
class ScratchDirectory {
  public:
    explicit ScratchDirectory(const char* purpose) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/vemra-fuzz-" + purpose + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            violated("cannot make a scratch directory", std::strerror(errno));
        }
        root_ = pattern;
        config_ = root_ + "/config";
        if (mkdir(config_.c_str(), 0755) != 0) {
            violated("cannot make " + config_, std::strerror(errno));
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string& root() const { return root_; }
    const std::string& config() const { return config_; }
    std::string file(const std::string& name) const { return config_ + "/" + name; }

    // Nothing may appear beside the configuration directory, and inside it nothing but the
    // names in `allowed`.
    void checkConfined(const std::set<std::string>& allowed) const {
        const std::set<std::string> outside = listing(root_);
        if (outside != std::set<std::string>{"config"}) {
            std::string names;
            for (const std::string& name : outside) {
                names += " '" + name + "'";
            }
            violated("an entry appeared beside the configuration directory", names);
        }
        for (const std::string& name : listing(config_)) {
            if (allowed.count(name) == 0) {
                violated("an unexpected entry appeared in the configuration directory", name);
            }
        }
    }

    // Removes every entry of the configuration directory that is not in `kept`.
    void clearExcept(const std::set<std::string>& kept) const {
        for (const std::string& name : listing(config_)) {
            if (kept.count(name) == 0) {
                std::error_code ignored;
                std::filesystem::remove_all(file(name), ignored);
            }
        }
    }

  private:
    std::string root_;
    std::string config_;
};

}  // namespace fuzz_checks
