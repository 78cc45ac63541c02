// Small helpers for the tests of the entry table, module creation and file choice.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "harness/host_library.h"
#include "vemra_config.h"

namespace vemra_test {

// A status by its name, so that a failed comparison says which codes met.
inline std::string statusName(ConfigStatus status) {
    switch (status) {
#define VEMRA_TEST_STATUS_NAME(code) \
    case code:                       \
        return #code;
        VEMRA_CONFIG_STATUS_CODES(VEMRA_TEST_STATUS_NAME)
#undef VEMRA_TEST_STATUS_NAME
    }
    char text[16];
    snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

// What reading a key as text gave: the status and, on success, the text.
struct TextRead {
    ConfigStatus status;
    std::string text;
};

// getValue with valueType Text and `defaultText` as the default.
inline TextRead readText(ConfigModuleHandle module, unsigned section, const char* path,
                         const char* defaultText = "(default)") {
    ConfigKey key = makeKey(path, section, Text);
    key.defaultText = defaultText;
    ConfigValue value{};
    value.type = Any;
    TextRead result{table().getValue(module, &key, &value), {}};
    if (result.status == CFG_OK && value.type == Text) {
        result.text = value.text;
        table().freeValue(module, &value);
    }
    return result;
}

// A configuration file holding `body` below the root element. It is written on one line, so
// that any rewrite by the module (which indents) shows in the file's bytes.
inline std::string configText(const std::string& body) {
    return "<?xml version=\"1.0\"?><daxo_vemrakit>" + body + "</daxo_vemrakit>";
}

// The directory of the running executable.
inline std::string executableDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Makes `directory` the working directory until the end of the scope.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

  private:
    std::filesystem::path previous_;
};

// A uniquely named directory beside the executable, removed with everything in it at the
// end of the scope.
class ExecutableSideDirectory {
  public:
    ExecutableSideDirectory() {
        std::string pattern = executableDirectory() + "/boundary-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ExecutableSideDirectory(const ExecutableSideDirectory&) = delete;
    ExecutableSideDirectory& operator=(const ExecutableSideDirectory&) = delete;
    ~ExecutableSideDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    // The directory's name, relative to the executable's directory.
    std::string name() const { return std::filesystem::path(path_).filename().string(); }

  private:
    std::string path_;
};

}  // namespace vemra_test
