// A test of the command-line tool over a sandbox copy of the bundled example directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness/sandbox.h"
#include "harness/tool_run.h"

namespace vemra_test {

class ToolOnExampleCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& entry : std::filesystem::directory_iterator(examplesDirectory())) {
            if (entry.path().extension() == ".xml") {
                const std::string name = entry.path().filename().string();
                sandbox.write(name, readFile(entry.path().string()));
            }
        }
    }

    // Runs the tool on the sandbox.
    ToolRun run(std::vector<std::string> arguments, const RunOptions& options = {}) {
        arguments.insert(arguments.begin(), {"--dir", sandbox.path()});
        return runTool(std::move(arguments), options);
    }

    // Runs a command on the sandbox that must succeed silently on stderr; gives its output.
    std::string succeed(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        ToolRun result = run(arguments, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    Sandbox sandbox;
};

}  // namespace vemra_test
