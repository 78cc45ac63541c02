// watch of the command-line tool: a real process that follows the changes other processes
// make, until a signal or its reader ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "harness/settled_stamp.h"
#include "harness/tool_fixture.h"
#include "harness/tool_run.h"

namespace {

using vemra_test::RunningTool;
using vemra_test::waitUntilStampSettles;

class WatchCommand : public vemra_test::ToolOnExampleCopy {
  protected:
    std::vector<std::string> watchArguments(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--dir", sandbox.path(), "watch"});
        return arguments;
    }

    // The next `count` lines of the watch, sorted: one save of several keys reports them in
    // an order of the library's choosing.
    std::vector<std::string> readLines(RunningTool& watch, size_t count) {
        std::vector<std::string> lines;
        std::string line;
        while (lines.size() < count && watch.readLine(line)) {
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    using Lines = std::vector<std::string>;
};

TEST_F(WatchCommand, PrintsEachChangeThatOtherProcessesMake) {
    RunningTool watch(watchArguments({}));
    ASSERT_TRUE(watch.waitUntilWaiting());
    succeed({"set", "General/Language", "en"});
    EXPECT_EQ(readLines(watch, 1), Lines{"changed General/Language = en"});
    succeed({"set", "Notes/Fresh", "x"});
    EXPECT_EQ(readLines(watch, 2), (Lines{"added Notes", "added Notes/Fresh = x"}));
    succeed({"delete", "Window"});
    EXPECT_EQ(readLines(watch, 3),
              (Lines{"removed Window", "removed Window/Height", "removed Window/Width"}));
    // Keys of the section's further files, and keys without a value.
    succeed({"set", "Printing/Staple", "--no-value"});
    EXPECT_EQ(readLines(watch, 1), Lines{"added Printing/Staple"});
    // A text that would end the line or drive the terminal arrives escaped.
    succeed({"set", "General/Language", "a\nb\u009bc"});
    EXPECT_EQ(readLines(watch, 1), Lines{"changed General/Language = a\\nb\\u009bc"});

    watch.signal(SIGTERM);
    std::string err;
    EXPECT_EQ(watch.wait(&err), 0);
    EXPECT_EQ(err, "");
}

TEST_F(WatchCommand, JsonGivesOneExactObjectALineBelowTheKey) {
    RunningTool watch(watchArguments({"Printing", "--json"}));
    ASSERT_TRUE(watch.waitUntilWaiting());
    // A change outside the watched key is not reported: the first line is the later change.
    succeed({"set", "General/Language", "en"});
    succeed({"set", "Printing/Margins/Top", "a\nb\u2028"});
    std::string line;
    ASSERT_TRUE(watch.readLine(line));
    EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(R"({"change": "changed",
        "section": "personal", "key": "Printing/Margins/Top", "type": "text",
        "value": "a\nb\u2028"})"));
    succeed({"delete", "Printing/Duplex"});
    ASSERT_TRUE(watch.readLine(line));
    EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(R"({"change": "removed",
        "section": "personal", "key": "Printing/Duplex", "type": "none", "value": null})"));
    // An integer's canonical form is told as the library tells it of the stored text.
    for (const auto& [stored, json] : std::vector<std::pair<std::string, std::string>>{
             {"16", R"("type": "integer", "value": "16", "integer": 16)"},
             {"016", R"("type": "text", "value": "016")"}}) {
        succeed({"set", "Printing/Margins/Left", stored});
        ASSERT_TRUE(watch.readLine(line));
        EXPECT_EQ(nlohmann::json::parse(line),
                  nlohmann::json::parse(R"({"change": "changed", "section": "personal",
                      "key": "Printing/Margins/Left", )" +
                                        json + "}"));
    }
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
}

// However the watch is ended, it ends with status 0 and nothing on the standard error: by
// either signal a user sends, and when its reader goes away, also while nothing changes.
TEST_F(WatchCommand, EndsCleanlyOnSignalsAndAClosedOutput) {
    struct Ending {
        const char* name;
        int signal;  // 0: the reader closes the pipe
        bool changeAfter;
    };
    for (const Ending& ending :
         {Ending{"SIGINT", SIGINT, false}, Ending{"SIGTERM", SIGTERM, false},
          Ending{"closed pipe, idle", 0, false}, Ending{"closed pipe, then a change", 0, true}}) {
        SCOPED_TRACE(ending.name);
        RunningTool watch(watchArguments({}));
        ASSERT_TRUE(watch.waitUntilWaiting());
        if (ending.signal != 0) {
            watch.signal(ending.signal);
        } else {
            watch.closeOutput();
        }
        if (ending.changeAfter) {
            succeed({"set", "General/Language", "en"});
        }
        std::string err;
        EXPECT_EQ(watch.wait(&err), 0);
        EXPECT_EQ(err, "");
    }
}

// A section that is started while the watch runs: its keys arrive as they are added.
TEST_F(WatchCommand, FollowsASectionThatIsStartedLater) {
    std::filesystem::remove(sandbox.file("Shared.xml"));
    RunningTool watch(watchArguments({"--section", "shared"}));
    ASSERT_TRUE(watch.waitUntilWaiting());
    succeed({"--section", "shared", "init"});
    succeed({"--section", "shared", "set", "Server/Host", "h"});
    EXPECT_EQ(readLines(watch, 2), (Lines{"added Server", "added Server/Host = h"}));
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(run({"--section", "both", "watch"}).status, 2);
}

// A stale handle (the file replaced on a network file system's server; injected here by strace
// into the watch's reads of Personal.xml) is looked up again, as every read does. One that
// stays stale past the retries is reported once, and the watch carries on: the change comes
// once the file can be read again, and a signal still ends the watch with status 0.
TEST_F(WatchCommand, StaleHandlesAreReadAgainAndNeverEndTheWatch) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string file = sandbox.file("Personal.xml");
    // LeakSanitizer cannot work in a traced process; the sanitizers' other checks still do.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> traced = {
        "env",
        "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
        "strace",
        "-f",
        "-qq",
        "-P",
        file};
    // The reads of the file the tool makes before it waits, counted in an untraced run of the
    // same watch.
    const std::string log = sandbox.file("reads.trace");
    int readsBefore = 0;
    {
        std::vector<std::string> counting = traced;
        counting.insert(counting.end(), {"-o", log, "-e", "trace=read"});
        // A file saved within the clock's tick is read once more to confirm it: every run must
        // start from a settled file to make the same reads.
        waitUntilStampSettles(file);
        RunningTool watch(watchArguments({"General"}), counting);
        ASSERT_TRUE(watch.waitUntilWaiting());
        watch.signal(SIGTERM);
        ASSERT_EQ(watch.wait(), 0);
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            readsBefore += line.find("read(") != std::string::npos ? 1 : 0;
        }
        ASSERT_GT(readsBefore, 0);
    }
    // A read attempt ends at its first failed read.
    constexpr int attempts = 5;
    struct Case {
        const char* name;
        int failures;
        bool reported;
    };
    for (const Case& test : {Case{"stale once", 1, false},
                             Case{"stale once more than a read tries", attempts + 1, true}}) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> injecting = traced;
        injecting.insert(injecting.end(),
                         {"-o", "/dev/null", "-e",
                          "inject=read:error=ESTALE:when=" + std::to_string(readsBefore + 1) +
                              ".." + std::to_string(readsBefore + test.failures)});
        waitUntilStampSettles(file);
        RunningTool watch(watchArguments({"General"}), injecting);
        ASSERT_TRUE(watch.waitUntilWaiting());
        const std::string value = std::string("stale-") + std::to_string(test.failures);
        succeed({"set", "General/Language", value});
        EXPECT_EQ(readLines(watch, 1), Lines{"changed General/Language = " + value});
        watch.signal(SIGTERM);
        std::string err;
        EXPECT_EQ(watch.wait(&err), 0);
        if (test.reported) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("Stale file handle"), std::string::npos) << err;
            EXPECT_EQ(err.rfind("vemra-config: ", 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace

namespace {

// The watch keeps the keys of a file that stops parsing and reports no change for it; the
// user is told on the standard error stream once the files are quiet after the change, or at
// the latest when the watch ends.
TEST_F(WatchCommand, SaysWhenAFileIsReplacedByABrokenOne) {
    const std::string file = sandbox.file("Personal.xml");
    const std::string good = sandbox.read("Personal.xml");
    const std::string broken = "vemra-config: " + file +
                               " is not a configuration file: line 3, column 17: Opening and "
                               "ending tag mismatch: General line 2 and daxo_vemrakit";
    auto replace = [&](const std::string& content) {
        sandbox.write("Personal.xml.new", content);
        ASSERT_EQ(std::rename(sandbox.file("Personal.xml.new").c_str(), file.c_str()), 0);
    };
    struct Case {
        const char* name;
        bool brokenAtStart;
        std::string replacement;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"replaced by a broken file", false, "<daxo_vemrakit>\n  <General>\n</daxo_vemrakit>\n",
         broken + "; its keys keep their last values until it reads again\n"},
        {"broken from the start", true, "<daxo_vemrakit>\n  <General>\n</daxo_vemrakit>\n",
         broken + "; its keys keep their last values until it reads again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.brokenAtStart) {
            replace("<daxo_vemrakit>\n  <General>\n</daxo_vemrakit>\n");
        }
        RunningTool watch(watchArguments({}));
        ASSERT_TRUE(watch.waitUntilWaiting());
        replace(c.replacement);
        // A change of another file, seen after the replacement (and after the keys of the
        // file that reads again, which come as added).
        succeed({"set", "Printing/Duplex", c.name});
        const std::string expected = std::string("changed Printing/Duplex = ") + c.name;
        std::string line;
        while (watch.readLine(line) && line != expected) {
            EXPECT_EQ(line.rfind("added ", 0), 0u) << line;
        }
        EXPECT_EQ(line, expected);
        watch.signal(SIGTERM);
        std::string err;
        EXPECT_EQ(watch.wait(&err), 0);
        EXPECT_EQ(err, c.told);
        replace(good);
    }
}

}  // namespace
