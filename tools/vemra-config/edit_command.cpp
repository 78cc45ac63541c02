/*
 * Runs one edit as a round trip: the settings go out as dump text to a temporary file, the user's
 * editor changes it, and the text that comes back is parsed and compared with what went out. An
 * EditFile object owns the file for the whole of runEdit, so every way out, exceptions included,
 * removes it unless keep() was called first. The steps depend on their order: the original is
 * parsed before the editor starts, and nothing reaches the configuration until the editor has
 * ended with status 0 and its text has parsed.
 */
#include "edit_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "dump_load.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// The temporary file of an edit: private to the user, removed at the end unless kept for
// another try.
class EditFile {
  public:
    EditFile() {
        const char* directory = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkstemps replaces the six X in path_ itself, and its
        // argument 5 is the length of ".json", the part after them that has to stay.
        path_ = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                "/vemra-config-edit-XXXXXX.json";
        // mkstemps makes the file 0600: another user must not read the settings, nor change
        // them between the editor and the load.
        const int descriptor = mkstemps(path_.data(), 5);
        if (descriptor < 0) {
            throw ToolFailure(exitFailure, "cannot create a file to edit in: " +
                                               std::string(std::strerror(errno)));
        }
        // Only the name is needed from here on: write() and read() open the file again by its
        // path.
        close(descriptor);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    EditFile(const EditFile&) = delete;
    EditFile& operator=(const EditFile&) = delete;
    ~EditFile() {
        if (!kept_) {
            unlink(path_.c_str());
        }
    }

    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

    void write(const std::string& text) const {
        std::ofstream stream(path_, std::ios::binary | std::ios::trunc);
        stream << text;
        // Closing flushes the buffer, so the check below also catches a write that fails only
        // then, as on a full disk.
        stream.close();
        if (!stream) {
            throw ToolFailure(exitFailure, "cannot write " + path_);
        }
    }

    std::string read() const {
        std::ifstream stream(path_, std::ios::binary);
        if (!stream) {
            throw ToolFailure(exitFailure,
                              "cannot read " + path_ + " after the edit: " + std::strerror(errno));
        }
        return std::string((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
    bool kept_ = false;
};

std::string editorCommand() {
    for (const char* variable : {"VISUAL", "EDITOR"}) {
        const char* editor = std::getenv(variable);
        if (editor != nullptr && *editor != '\0') {
            return editor;
        }
    }
    return "vi";
}

// Runs the editor on `path` through the shell, as other tools do, so that an editor with
// arguments ("code --wait") works; gives its exit status (128 + signal).
int runEditor(const std::string& editor, const std::string& path) {
    std::cout.flush();
    // The path travels as the shell's first argument, not as part of the command text, so spaces
    // or quotes in TMPDIR are not parsed: "code --wait" becomes code --wait "$1".
    const std::string command = editor + " \"$1\"";
    const pid_t child = fork();
    if (child < 0) {
        throw ToolFailure(exitFailure,
                          "cannot start the editor: " + std::string(std::strerror(errno)));
    }
    if (child == 0) {
        // The second "sh" fills $0, which makes the path $1.
        execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(), nullptr);
        // Reached only when the shell could not be started; 127 makes the parent report a failed
        // editor.
        _exit(127);
    }
    int status = 0;
    // A signal handled during the wait interrupts waitpid without the editor having ended, so the
    // wait starts again.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw ToolFailure(exitFailure,
                              "cannot wait for the editor: " + std::string(std::strerror(errno)));
        }
    }
    // An editor killed by signal 2 gives 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int runEdit(const vemra::Config& config, const Invocation& invocation) {
    const std::string before = dumpText(config, invocation.sections, invocation.key);
    // Both sides of the comparison pass through the same parser, so they differ only where the
    // text was edited.
    const std::vector<DumpedSection> original = parseDump("the dump", before, invocation.section());
    EditFile file;
    file.write(before);
    const std::string editor = editorCommand();
    const int status = runEditor(editor, file.path());
    if (status != 0) {
        throw ToolFailure(exitFailure, "the editor (" + editor + ") ended with status " +
                                           std::to_string(status) + "; nothing changed");
    }
    const std::string after = file.read();
    if (after == before) {
        return exitSuccess;
    }
    try {
        const std::vector<DumpedSection> edited =
            parseDump(file.path(), after, invocation.section());
        applyEdit(config, original, edited, invocation.sections);
    } catch (const ToolFailure& failure) {
        if (failure.exitStatus() != exitUsage) {
            throw;
        }
        // The user's work is not lost: the file stays for another try.
        file.keep();
        // keep() has to come before this throw, because unwinding runs the destructor of file.
        throw ToolFailure(
            failure.exitStatus(),
            std::string(failure.what()) + "; nothing changed, the edit is kept in " + file.path(),
            failure.report());
    }
    return exitSuccess;
}

}  // namespace vemra_tool
