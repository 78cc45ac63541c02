// The process's standard error stream sent into a file for a while: for checking that the
// library writes nothing there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "harness/sandbox.h"

namespace vemra_test {

// From construction until text() or destruction, whatever the process writes to descriptor 2
// goes to `file` (made afresh); then descriptor 2 is what it was before.
class CapturedStandardError {
  public:
    explicit CapturedStandardError(std::string file)
        : file_(std::move(file)), saved_(dup(STDERR_FILENO)) {
        const int capture = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (capture < 0 || saved_ < 0) {
            ADD_FAILURE() << "standard error cannot be captured in " << file_;
        } else {
            dup2(capture, STDERR_FILENO);
        }
        if (capture >= 0) {
            close(capture);
        }
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;
    ~CapturedStandardError() { restore(); }

    // Puts standard error back and gives what was written to it meanwhile.
    std::string text() {
        restore();
        return readFile(file_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    std::string file_;
    int saved_;
};

}  // namespace vemra_test
