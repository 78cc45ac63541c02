// A temporary directory for one test, removed with everything in it when the test ends.
#pragma once

#include <set>
#include <string>

namespace vemra_test {

class Sandbox {
  public:
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // The absolute path of the directory (no trailing "/").
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const;

    // Writes `content` to the file `name` in the sandbox, replacing it.
    void write(const std::string& name, const std::string& content) const;
    // Copies the fixture tests/fixtures/<fixture> into the sandbox as `name`.
    void copyFixture(const std::string& fixture, const std::string& name) const;
    // The content of the file `name`; fails the test when it cannot be read.
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

  private:
    std::string path_;
};

// The content of a fixture file.
std::string fixture(const std::string& name);
// The content of any file; fails the test when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// The names of the entries of a directory.
std::set<std::string> namesIn(const std::string& directory);

}  // namespace vemra_test
