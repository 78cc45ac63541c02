/*
 * Gives a test a directory of its own under the system's temporary path and the file helpers to
 * fill and inspect it. The members turn a name into a path and pass it to the free functions,
 * which report trouble as non-fatal test failures, so the calling test runs on.
 */
#include "harness/sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/host_library.h"

namespace vemra_test {

Sandbox::Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemra-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `pattern` itself and creates the directory
    // with mode 0700, hence the chmod that follows.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a sandbox directory";
    }
    // World-accessible, so that tests may drop privileges in a child and still reach it; sticky
    // where modules trust their writers, which they do only where no other user can replace
    // the directory's generation page.
    chmod(pattern.c_str(), moduleOptions() != 0 ? 01777 : 0777);
    path_ = pattern;
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // Files made read-only by a test must not stop the clean-up.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a directory only when it advances, after this line has run, so a
        // directory made unreadable is opened up before its entries are listed.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string Sandbox::file(const std::string& name) const {
    return path_ + "/" + name;
}

void Sandbox::write(const std::string& name, const std::string& content) const {
    writeFile(file(name), content);
}

void Sandbox::copyFixture(const std::string& fixtureName, const std::string& name) const {
    write(name, fixture(fixtureName));
}

std::string Sandbox::read(const std::string& name) const {
    return readFile(file(name));
}

bool Sandbox::exists(const std::string& name) const {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(file(name).c_str(), &status) == 0;
}

std::string fixture(const std::string& name) {
    return readFile(std::string(VEMRA_TEST_FIXTURES) + "/" + name);
}

std::string readFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream content;
    // An empty file sets failbit on `content` here, yet str() still gives the correct empty text.
    content << stream.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // Truncating keeps an existing file's inode and mode.
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << content;
    if (!stream) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace vemra_test
