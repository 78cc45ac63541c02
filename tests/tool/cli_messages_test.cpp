// What the tool says when something is wrong: the file, the key and the reason, in words for
// people, with the library's own report under --verbose; and what it suggests for a command
// line that the shell split or the user mistyped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/sandbox.h"
#include "harness/tool_fixture.h"
#include "harness/tool_run.h"

namespace {

using vemra_test::RunOptions;
using vemra_test::runTool;
using vemra_test::Sandbox;
using vemra_test::ToolRun;

class ToolMessages : public vemra_test::ToolOnExampleCopy {};

struct BrokenFile {
    const char* name;
    std::string content;
    std::string reason;  // what follows "PATH is not a configuration file: "
};

// A Personal.xml that is empty, malformed or of another format is neither a missing
// configuration nor a missing key: every command names the file and says what is wrong.
TEST_F(ToolMessages, BrokenSectionFileIsNamedWithTheReason) {
    const std::vector<BrokenFile> files = {
        {"empty", "", "it is empty"},
        {"malformed on line 3",
         "<daxo_vemrakit>\n  <General><Language value=\"de\"/></General>\n  <Bad value=\"x\"\n"
         "</daxo_vemrakit>\n",
         "line 4, column 1: "},
        {"tag mismatch", "<daxo_vemrakit><A value='1'></daxo_vemrakit>",
         "line 1, column 45: Opening and ending tag mismatch: A line 1 and daxo_vemrakit"},
        {"another root element", "<settings><A value='1'/></settings>",
         "its root element is settings"},
    };
    const std::vector<std::vector<std::string>> commands = {{"get", "General/Language"},
                                                            {"set", "General/Language", "en"},
                                                            {"delete", "General"},
                                                            {"tree"},
                                                            {"list"},
                                                            {"list", "General"},
                                                            {"dump"},
                                                            {"query", "General"},
                                                            {"load", "-"}};
    std::remove(sandbox.file("Shared.xml").c_str());
    for (const BrokenFile& file : files) {
        SCOPED_TRACE(file.name);
        sandbox.write("Personal.xml", file.content);
        const std::string expected = "vemra-config: " + sandbox.file("Personal.xml") +
                                     " is not a configuration file: " + file.reason;
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command.front());
            RunOptions options;
            options.input = R"({"personal": [{"key": "General/Language", "value": "en"}]})";
            ToolRun result = run(command, options);
            EXPECT_EQ(result.status, 3);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
        // init is what a user tries next: it leaves the file, and says what is wrong with it.
        ToolRun init = run({"init"});
        EXPECT_EQ(init.status, 3);
        EXPECT_NE(
            init.err.find(" exists already; init leaves it alone (" + sandbox.file("Personal.xml") +
                          " is not a configuration file: " + file.reason),
            std::string::npos)
            << init.err;
        EXPECT_EQ(sandbox.read("Personal.xml"), file.content);
    }
}

// A further file of the section that breaks is named for the keys it holds; the others read.
TEST_F(ToolMessages, BrokenFurtherFileIsNamedForItsKeys) {
    sandbox.write("Personal.Printing.xml", "<daxo_vemrakit><Printing>");
    ToolRun result = run({"get", "Printing/Duplex"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err.rfind("vemra-config: " + sandbox.file("Personal.Printing.xml") +
                                   " is not a configuration file: line 1, column 26: ",
                               0),
              0u)
        << result.err;
    EXPECT_EQ(succeed({"get", "General/Language"}), "de-DE\n");
}

// The library's report stays available, behind the words for people.
TEST_F(ToolMessages, VerboseAddsTheLibrarysReport) {
    ToolRun plain = run({"set", "Lang.uage", "en"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err,
              "vemra-config: the library refuses Lang.uage: Illegal key path: "
              "'Lang.uage'\n");
    ToolRun verbose = run({"--verbose", "set", "Lang.uage", "en"});
    EXPECT_EQ(verbose.status, 2);
    EXPECT_EQ(verbose.err, plain.err +
                               "vemra-config: the library reported: DLLInterface $Revision: 1.2 $ "
                               "63: Error with arguments: Illegal key path: 'Lang.uage'\n");
}

// Permission errors name the file, as a user who may read but not write meets them.
TEST_F(ToolMessages, PermissionErrorsNameTheFile) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
    RunOptions other;
    other.unprivileged = true;
    // May read, may not write.
    ASSERT_EQ(chmod(sandbox.file("Personal.Printing.xml").c_str(), 0644), 0);
    ToolRun result = run({"set", "Printing/Duplex", "x"}, other);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err,
              "vemra-config: " + sandbox.file("Personal.Printing.xml") + ": Permission denied\n");
    // May not read.
    ASSERT_EQ(chmod(sandbox.file("Personal.xml").c_str(), 0600), 0);
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"get", "General/Language"}, {"tree"}, {"dump"}}) {
        SCOPED_TRACE(command.front());
        result = run(command, other);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err, "vemra-config: Configuration file '" + sandbox.file("Personal.xml") +
                                  "' could not be read: Permission denied\n");
    }
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // the whole first line after "vemra-config: ", up to " (see '"
};

TEST_F(ToolMessages, CommandLineMistakesGetASuggestion) {
    const std::vector<CommandLineCase> cases = {
        {"unquoted value",
         {"set", "Editor/FontName", "DejaVu", "Sans", "Mono"},
         "too many words for set: VALUE is one word; to give a text with spaces, quote it: "
         "vemra-config set Editor/FontName \"DejaVu Sans Mono\""},
        {"unquoted value among options",
         {"set", "--text", "Editor/FontName", "DejaVu", "Sans"},
         "too many words for set: VALUE is one word; to give a text with spaces, quote it: "
         "vemra-config set Editor/FontName \"DejaVu Sans\""},
        {"unquoted key",
         {"get", "Printing/Paper", "size"},
         "too many words for get: KEY is one word; to give a key with spaces, quote it: "
         "vemra-config get \"Printing/Paper size\""},
        {"mistyped global option",
         {"--sectoin", "shared", "tree"},
         "unknown option: --sectoin (did you mean --section?)"},
        {"mistyped global option with its value",
         {"tree", "--sectoin=shared"},
         "unknown option: --sectoin (did you mean --section?)"},
        {"mistyped command option",
         {"list", "--recursvie"},
         "unknown option: --recursvie (did you mean --recursive?)"},
        {"option of another command", {"get", "General", "--replace"}, "unknown option: --replace"},
        {"mistyped help topic", {"help", "lsit"}, "unknown command: lsit (did you mean list?)"},
    };
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        const std::string line = result.err.substr(0, result.err.find(" (see '"));
        EXPECT_EQ(line, "vemra-config: " + c.message) << result.err;
    }
}

TEST_F(ToolMessages, HelpCommandPrintsWhatHelpOptionsPrint) {
    for (const std::vector<std::string>& topic :
         std::vector<std::vector<std::string>>{{}, {"get"}, {"load"}, {"reset"}, {"edit"}}) {
        std::vector<std::string> command = {"help"};
        command.insert(command.end(), topic.begin(), topic.end());
        std::vector<std::string> option = topic;
        option.push_back("--help");
        SCOPED_TRACE(topic.empty() ? "the tool" : topic.front());
        ToolRun help = runTool(command);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, runTool(option).out);
        EXPECT_NE(help.out.find("Usage: vemra-config"), std::string::npos) << help.out;
    }
    // Every exit status is told, in the help and in the manual page made from it.
    const std::string help = runTool({"--help"}).out;
    for (const char* status : {"  0  success", "  1  the key", "  2  the command line is wrong",
                               "  3  any other failure"}) {
        EXPECT_NE(help.find(status), std::string::npos) << status;
    }
}

}  // namespace
