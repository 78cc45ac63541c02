// The command-line tool, run as real processes over sandbox copies of the bundled example.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "harness/sandbox.h"
#include "harness/tool_fixture.h"
#include "harness/tool_run.h"

namespace {

using vemra_test::RunOptions;
using vemra_test::runTool;
using vemra_test::Sandbox;
using vemra_test::ToolRun;

// Two tests derive the library's path from this one: libvemra_config.so.1 is expected in the
// directory that holds the tool.
const std::string tool = vemra_test::toolPath();
// The FIFO test reads the bundled files from here again to put back what it replaced in the
// sandbox.
const std::string examples = vemra_test::examplesDirectory();

// Tests go through run and succeed when they work on the sandbox copy, since these place "--dir
// SANDBOX" ahead of the given arguments. They call runTool directly when the directory, or its
// absence from the command line, is itself the point. Every call is a process of its own, so
// whatever a later call sees must have reached the files.
class CommandLineTool : public vemra_test::ToolOnExampleCopy {};

// Exact output of tree for the personal section: two spaces per level, " = " before a value, the
// bare name for a key without one. It has 18 lines, one per key, and the flat listing test counts
// the same 18, so a change to the example must be made in both places.
constexpr const char* personalTree =
    "General\n"
    "  Language = de-DE\n"
    "  UserName = J\u00fcrgen Wei\u00df\n"
    "  CheckForUpdates = 1\n"
    "Editor\n"
    "  FontName = DejaVu Sans Mono\n"
    "  FontSize = 11\n"
    "  TabWidth = 4\n"
    "  ShowWhitespace\n"
    "Window\n"
    "  Width = 1280\n"
    "  Height = 800\n"
    "Printing\n"
    "  Margins\n"
    "    Top = 20\n"
    "    Left = 15\n"
    "  Duplex\n"
    "  Paper size = A4\n";

// Has three top keys; the JSON test counts on that number and on Printers being the last of them
// with "Default printer" as its first child.
constexpr const char* sharedTree =
    "Server\n"
    "  Host = config.example.org\n"
    "  Port = 8443\n"
    "  TimeoutSeconds = 30\n"
    "Licence\n"
    "  Holder = Example Printing Ltd.\n"
    "  Seats = 25\n"
    "Printers\n"
    "  Default printer = Office, 2nd floor\n"
    "  Spool = /var/spool/vemra\n";

TEST_F(CommandLineTool, TreePrintsEachSectionAcrossItsFiles) {
    EXPECT_EQ(succeed({"tree"}), personalTree);
    EXPECT_EQ(succeed({"--section", "shared", "tree"}), sharedTree);
    // The key that is asked for prints its full path, while its descendants print bare names
    // indented below it.
    EXPECT_EQ(succeed({"tree", "Printing/Margins"}), "Printing/Margins\n  Top = 20\n  Left = 15\n");
    EXPECT_EQ(succeed({"tree", "Printing/Paper size"}), "Printing/Paper size = A4\n");
}

TEST_F(CommandLineTool, ListPrintsKeyTypeAndValueSeparatedByTabs) {
    // Only the direct children are listed, so Top and Left do not appear under Margins. A key
    // without a value ends after its type, with no tab and no empty third field.
    EXPECT_EQ(succeed({"list", "Printing"}),
              "Printing/Margins\tnone\nPrinting/Duplex\tnone\nPrinting/Paper size\ttext\tA4\n");
    EXPECT_EQ(succeed({"list", "Printing/Margins"}),
              "Printing/Margins/Top\tinteger\t20\nPrinting/Margins/Left\tinteger\t15\n");
    EXPECT_EQ(succeed({"list"}), "General\tnone\nEditor\tnone\nWindow\tnone\nPrinting\tnone\n");
}

// Which file holds a key is decided by the file names; the whole-section tree must show each
// key once, from the file that the key reads, and leave out what no key can name.
TEST_F(CommandLineTool, TreeShowsEachTopKeyFromTheFileThatHoldsIt) {
    // A directory of its own, because the files here contradict each other on purpose and would
    // disturb the example copy.
    Sandbox directory;
    // Stale must stay hidden, since Personal.Printing.xml exists and takes over everything under
    // Printing. Bad.Name must be left out because a key path with a dot in a name is refused, so
    // no command could read it back.
    directory.write("Personal.xml",
                    "<daxo_vemrakit><!-- kept by hand --><Printing><Stale value=\"1\"/></Printing>"
                    "<View value=\"list\"/><Bad.Name value=\"2\"/></daxo_vemrakit>");
    directory.write("Personal.Printing.xml",
                    "<daxo_vemrakit><Printing><Copies value=\"2\"/></Printing></daxo_vemrakit>");
    // A file name may go down more than one level: this file holds Jobs/Queue, and the tree must
    // still show the Jobs parent even though Personal.xml has no such element.
    directory.write("Personal.Jobs.Queue.xml",
                    "<daxo_vemrakit><Jobs><Queue><Limit value=\"8\"/></Queue></Jobs>"
                    "</daxo_vemrakit>");
    // Belongs to the other section, so Other must not turn up in the tree below, which shows the
    // personal section by default.
    directory.write("Shared.xml", "<daxo_vemrakit><Other value=\"x\"/></daxo_vemrakit>");
    ToolRun result = runTool({"--dir", directory.path(), "tree"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Printing\n  Copies = 2\nView = list\nJobs\n  Queue\n    Limit = 8\n");
}

// One set followed by two gets. printed includes the line feed that get adds, so the JSON value is
// compared with printed less its last character.
struct RoundTrip {
    const char* name;
    std::vector<std::string> setArguments;  // after KEY VALUE
    std::string value;
    std::string printed;   // by get
    std::string jsonType;  // by get --json
};

TEST_F(CommandLineTool, SetThenGetRoundTripsIntegersAndTexts) {
    // With --int the number is stored in plain form, so "+007" comes back as "7"; without it the
    // text is kept as typed and the type follows from the text, which makes "-12" an integer and
    // "99999999999" a text. An empty text is still a value: its type is text, not none, and get
    // prints a bare line feed.
    const std::vector<RoundTrip> cases = {
        {"negative integer", {"--int"}, "-5", "-5\n", "integer"},
        {"largest integer", {"--int"}, "2147483647", "2147483647\n", "integer"},
        {"smallest integer", {"--int"}, "-2147483648", "-2147483648\n", "integer"},
        {"integer with plus and zeros", {"--int"}, "+007", "7\n", "integer"},
        {"markup characters", {}, "a < b && \"c\" > 'd'", "a < b && \"c\" > 'd'\n", "text"},
        {"non-ASCII text",
         {"--text"},
         "Gr\u00fc\u00dfe \u2713 \u65e5\u672c",
         "Gr\u00fc\u00dfe \u2713 \u65e5\u672c\n",
         "text"},
        {"digits stored as text", {"--text"}, "0042", "0042\n", "text"},
        {"number beyond 32 bits", {}, "99999999999", "99999999999\n", "text"},
        {"plain decimal text", {}, "-12", "-12\n", "integer"},
        {"empty text", {}, "", "\n", "text"},
    };
    for (const RoundTrip& trip : cases) {
        SCOPED_TRACE(trip.name);
        // The value comes straight after the key and the options follow it, so "-5" has to be
        // taken as a value although it starts with a dash. All cases write the same key, so
        // nothing of an earlier case's type may stick.
        std::vector<std::string> set = {"set", "Notes/Entry", trip.value};
        set.insert(set.end(), trip.setArguments.begin(), trip.setArguments.end());
        EXPECT_EQ(succeed(set), "");
        EXPECT_EQ(succeed({"get", "Notes/Entry"}), trip.printed);
        nlohmann::json json = nlohmann::json::parse(succeed({"get", "Notes/Entry", "--json"}));
        EXPECT_EQ(json["type"], trip.jsonType);
        // The value is always the text as stored; an integer also gives the number.
        EXPECT_EQ(json["value"], trip.printed.substr(0, trip.printed.size() - 1));
        // The member must be absent for a text, not null or zero, so a reader can test for its
        // presence.
        EXPECT_EQ(json.contains("integer"), trip.jsonType == "integer");
    }
    // The markup reached the file escaped, so that the file stays well-formed.
    succeed({"set", "Notes/Entry", "<&>"});
    // Looks at the raw file, because a get would undo the escaping and could not show that it
    // happened.
    EXPECT_NE(sandbox.read("Personal.xml").find("&lt;&amp;&gt;"), std::string::npos);
    // get gives the text as stored, --int the number it holds.
    succeed({"set", "Notes/Entry", "007"});
    EXPECT_EQ(succeed({"get", "Notes/Entry"}), "007\n");
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--text"}), "007\n");
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--int"}), "7\n");
    // Asking with --int reports the type integer and the number 7, yet value stays "007". Without
    // --int the same stored text counts as a text, as "007" is not the plain form of 7.
    EXPECT_EQ(nlohmann::json::parse(succeed({"get", "Notes/Entry", "--int", "--json"})),
              nlohmann::json::parse(R"({"section": "personal", "key": "Notes/Entry",
                  "type": "integer", "value": "007", "integer": 7})"));
    succeed({"set", "Notes/Entry", "99999999999"});
    // A stored number beyond the range is cut to the nearest limit when read with --int, here the
    // largest 32-bit integer, rather than reported as an error.
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--int"}), "2147483647\n");
}

TEST_F(CommandLineTool, JsonOutputParsesAndCarriesTypes) {
    nlohmann::json value =
        nlohmann::json::parse(succeed({"get", "Printing/Margins/Top", "--json"}));
    // Comparing whole objects also catches a member that is added or dropped, which checks of
    // single members would miss.
    EXPECT_EQ(value, nlohmann::json::parse(R"({"section": "personal",
        "key": "Printing/Margins/Top", "type": "integer", "value": "20", "integer": 20})"));

    nlohmann::json list = nlohmann::json::parse(succeed({"list", "Printing", "--json"}));
    // Has to be an ASSERT: the lines below index up to element 2, and going on with a shorter
    // array would read elements that are not there.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["section"], "personal");
    EXPECT_EQ(list[0]["key"], "Printing/Margins");
    EXPECT_EQ(list[0]["hasChildren"], true);
    // A key without a value gives null, which sets it apart from a key that holds an empty text.
    EXPECT_TRUE(list[1]["value"].is_null());
    EXPECT_EQ(list[1]["type"], "none");
    EXPECT_EQ(list[2]["name"], "Paper size");
    EXPECT_EQ(list[2]["value"], "A4");

    // With a key the result is one object for that key; for a whole section, further down, it is
    // an array of the top keys, as the section itself has no key.
    nlohmann::json tree = nlohmann::json::parse(succeed({"tree", "Printing", "--json"}));
    EXPECT_EQ(tree["key"], "Printing");
    ASSERT_EQ(tree["children"].size(), 3u);
    // Refers into tree, which therefore has to outlive it and stay unchanged while the checks run.
    const nlohmann::json& margins = tree["children"][0]["children"];
    ASSERT_EQ(margins.size(), 2u);
    EXPECT_EQ(margins[1]["key"], "Printing/Margins/Left");
    EXPECT_EQ(margins[1]["value"], "15");
    EXPECT_EQ(margins[1]["integer"], 15);

    nlohmann::json section =
        nlohmann::json::parse(succeed({"--section", "shared", "tree", "--json"}));
    ASSERT_TRUE(section.is_array());
    ASSERT_EQ(section.size(), 3u);
    EXPECT_EQ(section[2]["children"][0]["name"], "Default printer");
    EXPECT_EQ(section[2]["children"][0]["value"], "Office, 2nd floor");

    // A text no line-based output could hold comes back whole.
    succeed({"set", "Notes/Lines", "one\ntwo\t\u00e9"});
    // The parsed document is a temporary that lives until the end of the full expression, which is
    // long enough for the comparison.
    EXPECT_EQ(nlohmann::json::parse(succeed({"tree", "Notes", "--json"}))["children"][0]["value"],
              "one\ntwo\t\u00e9");
    // The plain tree turns the line feed and the tab into backslash sequences so that the value
    // keeps to one line, and leaves the accented letter alone.
    EXPECT_EQ(succeed({"tree", "Notes"}), "Notes\n  Lines = one\\ntwo\\t\u00e9\n");
}

TEST_F(CommandLineTool, DefaultIsGivenOnlyForAMissingKey) {
    // The key exists, so its stored 20 wins and the default is ignored.
    EXPECT_EQ(succeed({"get", "Printing/Margins/Top", "--default", "7"}), "20\n");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Bottom", "--default", "7"}), "7\n");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Bottom", "--default", "a & b"}), "a & b\n");
    // The member "default" tells a caller that the value came from the command line. The type is
    // text although a stored "-3" would be called an integer.
    EXPECT_EQ(
        nlohmann::json::parse(succeed({"get", "Printing/Gutter", "--default", "-3", "--json"})),
        nlohmann::json::parse(R"({"section": "personal", "key": "Printing/Gutter",
            "type": "text", "value": "-3", "default": true})"));
    // A default is shown as given: a text, or with --int an integer; only a stored text is
    // told an integer by the library's rule.
    EXPECT_EQ(nlohmann::json::parse(
                  succeed({"get", "Printing/Gutter", "--default", "-3", "--int", "--json"})),
              nlohmann::json::parse(R"({"section": "personal", "key": "Printing/Gutter",
            "type": "integer", "value": "-3", "integer": -3, "default": true})"));
    EXPECT_EQ(nlohmann::json::parse(
                  succeed({"get", "Printing/Gutter", "--default", "007", "--json"}))["type"],
              "text");
    // A missing configuration file is not a missing key.
    std::filesystem::remove(sandbox.file("Shared.xml"));
    // Personal.xml is still there, so the directory counts as a configuration and the failure
    // concerns the shared section alone. Handing out "x" here would hide that the file is gone.
    ToolRun result = run({"--section", "shared", "get", "Server/Host", "--default", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

TEST_F(CommandLineTool, QueryDeleteAndKeysWithoutValue) {
    // Prints one word per property that holds, so a property that does not hold is simply missing
    // from the output.
    EXPECT_EQ(succeed({"query", "Printing/Margins"}), "exists\nwritable\n");
    // A missing key is told by the exit status too, so that scripts can test it.
    ToolRun missing = run({"query", "Printing/Gutter"});
    EXPECT_EQ(missing.status, 1);
    // A key that does not exist can still be writable, since a set could create it; only "exists"
    // is left out. Nothing goes to stderr, because a missing key is an answer here and not an
    // error.
    EXPECT_EQ(missing.out, "writable\n");
    EXPECT_EQ(missing.err, "");
    // Quiet drops the output and leaves the exit status as the whole answer.
    missing = run({"query", "--quiet", "Printing/Gutter"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(succeed({"query", "-q", "Printing/Margins"}), "");

    EXPECT_EQ(succeed({"set", "Printing/Staple", "--no-value"}), "");
    // Not even a line feed is printed, unlike an empty text, which gives an empty line.
    EXPECT_EQ(succeed({"get", "Printing/Staple"}), "");
    EXPECT_EQ(nlohmann::json::parse(succeed({"get", "Printing/Staple", "--json"}))["type"], "none");
    // On a key that exists already, --no-value leaves the value alone: Top still reads 20
    // afterwards. It makes sure that a key is there; it does not clear it.
    EXPECT_EQ(succeed({"set", "Printing/Margins/Top", "--no-value"}), "");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Top"}), "20\n");

    EXPECT_EQ(succeed({"delete", "Printing/Margins"}), "");
    // Deleting Margins took Top and Left with it, and Staple, created above, stands after the keys
    // that were there before.
    EXPECT_EQ(succeed({"tree", "Printing"}), "Printing\n  Duplex\n  Paper size = A4\n  Staple\n");
    // Deleting a key that is already gone succeeds, so a script may repeat the command without
    // testing first.
    EXPECT_EQ(succeed({"delete", "Printing/Margins"}), "");
    EXPECT_EQ(run({"query", "Printing/Margins"}).status, 1);
}

TEST_F(CommandLineTool, QueryOfAReadOnlyFileIsNotWritable) {
    ASSERT_EQ(chmod(sandbox.file("Personal.Printing.xml").c_str(), 0444), 0);
    RunOptions options;
    // Permission bits do not stop root, who could write the file in spite of mode 0444, so under
    // root the tool has to run as another user for the check to mean anything.
    options.unprivileged = getuid() == 0;
    // Duplex is stored in Personal.Printing.xml, the file made read-only above; a key from
    // Personal.xml would still be writable.
    ToolRun result = run({"query", "Printing/Duplex"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "exists\n");
}

// A relative directory means the user's working directory, not the tool's.
TEST_F(CommandLineTool, DirectoryIsTakenFromTheWorkingDirectory) {
    const std::filesystem::path directory(sandbox.path());
    RunOptions inside;
    inside.workingDirectory = directory.string();
    // Goes through runTool because run would add a --dir; without one the tool uses the working
    // directory.
    ToolRun result = runTool({"get", "Printing/Margins/Left"}, inside);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "15\n");

    RunOptions above;
    // From the parent, the bare name of the sandbox is a relative path that is right in this
    // directory only, so resolving it against any other place would miss it.
    above.workingDirectory = directory.parent_path().string();
    // Global options may also follow the command.
    result =
        runTool({"get", "Printing/Margins/Left", "--dir", directory.filename().string()}, above);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "15\n");
}

// One command line that must fail. An empty message leaves the wording open: the line must then
// just start with the tool's name and a colon.
struct Failure {
    const char* name;
    std::vector<std::string> arguments;  // after --dir SANDBOX
    int status;
    std::string message;  // what stderr's one line starts with, after "vemra-config: "
};

TEST_F(CommandLineTool, ExitStatusTellsTheKindOfFailure) {
    const std::string missing = sandbox.file("missing");
    sandbox.write("not-a-directory", "");
    // Taken before the first case, so that the comparison after the loop covers every refused set
    // in the table.
    const std::string before = sandbox.read("Personal.xml");
    // Makes the shared cases fail for want of their file while the personal section stays usable.
    std::filesystem::remove(sandbox.file("Shared.xml"));
    // Status 1 stands for something that is not there or is not a directory, 2 for a request that
    // is wrong in itself, including a key the library refuses, and 3 for a value that is not an
    // integer or a library that does not load. Cases with a --dir of their own rely on the later
    // option overriding the one that run puts first.
    const std::vector<Failure> cases = {
        {"missing key", {"get", "Printing/Nope"}, 1, "key not found: Printing/Nope"},
        {"missing key below a value",
         {"list", "Printing/Margins/Top/Deeper"},
         1,
         "key not found: Printing/Margins/Top/Deeper"},
        {"missing tree", {"tree", "Nope"}, 1, "key not found: Nope"},
        {"missing directory",
         {"--dir", missing, "tree"},
         1,
         "configuration directory not found: " + missing},
        {"key of a missing file", {"--section", "shared", "get", "Server/Host"}, 1, ""},
        {"write to a missing file", {"--section", "shared", "set", "Server/Host", "x"}, 1, ""},
        {"malformed integer",
         {"set", "General/Width", "abc", "--int"},
         2,
         "not a 32-bit integer: abc"},
        {"integer out of range",
         {"set", "General/Width", "2147483648", "--int"},
         2,
         "not a 32-bit integer: 2147483648"},
        {"malformed integer default", {"get", "General/Width", "--int", "--default", "1x"}, 2, ""},
        {"unknown command", {"frob", "General"}, 2, "unknown command: frob"},
        {"no command", {}, 2, ""},
        {"unknown option", {"get", "General/Language", "--frob"}, 2, ""},
        {"missing key argument", {"get"}, 2, ""},
        {"missing value", {"set", "General/Language"}, 2, ""},
        {"value and --no-value", {"set", "General/Language", "en", "--no-value"}, 2, ""},
        {"unknown section", {"--section", "team", "tree"}, 2, ""},
        {"json for set", {"set", "General/Language", "en", "--json"}, 2, ""},
        {"not an integer",
         {"get", "General/Language", "--int"},
         3,
         "the value of General/Language is not an integer"},
        {"key no element can hold",
         {"set", "Lang.uage", "en"},
         2,
         "the library refuses Lang.uage: Illegal key path: 'Lang.uage'"},
        {"directory that is a file",
         {"--dir", sandbox.file("not-a-directory"), "tree"},
         1,
         "not a directory: " + sandbox.file("not-a-directory")},
        {"dump of a missing key", {"dump", "Nope"}, 1, "key not found: Nope"},
        {"both sections for get",
         {"--section", "both", "get", "General/Language"},
         2,
         "--section both is for init, dump, load and edit only"},
        {"JSON and flat lines", {"list", "-r", "--json"}, 2, ""},
        {"load without a file", {"load"}, 2, ""},
        {"watch of two keys", {"watch", "General", "Editor"}, 2, ""},
        {"library that cannot be loaded",
         {"--library", missing, "tree"},
         3,
         "cannot load the configuration library"},
    };
    for (const Failure& failure : cases) {
        SCOPED_TRACE(failure.name);
        ToolRun result = run(failure.arguments);
        EXPECT_EQ(result.status, failure.status) << result.err;
        EXPECT_EQ(result.out, "");
        const std::string prefix = "vemra-config: " + failure.message;
        EXPECT_EQ(result.err.compare(0, prefix.size(), prefix), 0) << result.err;
        // Needed before the next check: for an empty string find gives npos and size() - 1 wraps
        // around to the same number, so no message at all would pass as one line.
        ASSERT_FALSE(result.err.empty());
        // The first line feed must also be the last character, which rules out a second line as
        // well as a missing end of line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
    EXPECT_EQ(sandbox.read("Personal.xml"), before);
    // The refused commands must not have left the configuration unreadable either.
    EXPECT_EQ(run({"get", "General/Language"}).status, 0);
}

TEST_F(CommandLineTool, LibraryOptionOverridesTheEnvironment) {
    const std::string missing = sandbox.file("no-library.so");
    RunOptions badEnvironment;
    badEnvironment.environment = {{"VEMRA_CONFIG_LIBRARY", missing}};
    ToolRun result = run({"get", "Printing/Margins/Top"}, badEnvironment);
    EXPECT_EQ(result.status, 3);
    // The name in the message shows that the environment variable was really used; otherwise the
    // success below would prove nothing about the option.
    EXPECT_NE(result.err.find("no-library.so"), std::string::npos) << result.err;

    const std::string beside =
        (std::filesystem::path(tool).parent_path() / "libvemra_config.so.1").string();
    // Same bad environment as before, so success can only come from the option taking precedence.
    result = run({"--library", beside, "get", "Printing/Margins/Top"}, badEnvironment);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "20\n");
}

TEST_F(CommandLineTool, HelpForTheToolAndEachCommand) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* command :
         {"init", "get", "set", "delete", "query", "list", "tree", "dump", "load", "watch"}) {
        SCOPED_TRACE(command);
        // The line feed, two spaces and trailing space match the command at the start of an entry
        // in the list, not the same word somewhere in a sentence.
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos);
        ToolRun commandHelp = runTool({command, "--help"});
        EXPECT_EQ(commandHelp.status, 0);
        // Only the first 200 characters are shown on failure, enough to see the usage line without
        // flooding the log.
        EXPECT_NE(commandHelp.out.find(std::string("Usage: vemra-config ") + command + " "),
                  std::string::npos)
            << commandHelp.out.substr(0, 200);
    }
}

// A new directory is started by init; until then every command says how to start it.
TEST_F(CommandLineTool, InitStartsADirectoryAndNeverTouchesAnExistingFile) {
    Sandbox empty;
    ToolRun result = runTool({"--dir", empty.path(), "set", "General/Language", "en"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("run \"vemra-config init\""), std::string::npos) << result.err;

    EXPECT_EQ(runTool({"--dir", empty.path(), "init"}).status, 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, and a file created between the two calls would get wider permissions.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat status;
    // An ASSERT, because status is filled in only when stat succeeds and the next line reads it.
    ASSERT_EQ(stat(empty.file("Personal.xml").c_str(), &status), 0);
    // The new file gets the usual permissions for the user's mask: with a mask of 022 that is
    // 0644, not a narrower mode left over from a temporary file.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    // Without --section, init starts the personal section alone.
    EXPECT_FALSE(empty.exists("Shared.xml"));
    EXPECT_EQ(runTool({"--dir", empty.path(), "set", "General/Language", "en"}).status, 0);
    EXPECT_EQ(runTool({"--dir", empty.path(), "get", "General/Language"}).out, "en\n");
    EXPECT_EQ(runTool({"--dir", empty.path(), "tree"}).out, "General\n  Language = en\n");

    // The shared section says how to start it; init of both sections refuses as a whole when
    // one of them exists.
    result = runTool({"--dir", empty.path(), "--section", "shared", "set", "Server/Host", "h"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("run \"vemra-config --section shared init\""), std::string::npos)
        << result.err;
    const std::string before = empty.read("Personal.xml");
    // Personal.xml exists by now and Shared.xml does not, so creating the one that is missing
    // before noticing the other would leave a half-done init. The checks below want neither file
    // touched.
    result = runTool({"--dir", empty.path(), "init", "--section", "both"});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("exists already"), std::string::npos) << result.err;
    EXPECT_EQ(empty.read("Personal.xml"), before);
    EXPECT_FALSE(empty.exists("Shared.xml"));
    EXPECT_EQ(runTool({"--dir", empty.path(), "--section", "shared", "init"}).status, 0);
    EXPECT_EQ(
        runTool({"--dir", empty.path(), "--section", "shared", "set", "Server/Host", "h"}).status,
        0);

    // Needs a fresh directory, since the first one now has both files and init would refuse.
    Sandbox both;
    EXPECT_EQ(runTool({"--dir", both.path(), "--section", "both", "init"}).status, 0);
    EXPECT_TRUE(both.exists("Personal.xml"));
    EXPECT_TRUE(both.exists("Shared.xml"));
}

// init must not write through a link planted where the file would be, nor into a directory
// that is not there.
TEST_F(CommandLineTool, InitRefusesLinksAndMissingDirectories) {
    Sandbox directory;
    // The link points to a file that does not exist. Opening it for creation while following links
    // would succeed and create elsewhere.xml, which is why that name is checked below.
    ASSERT_EQ(
        symlink(directory.file("elsewhere.xml").c_str(), directory.file("Personal.xml").c_str()),
        0);
    ToolRun result = runTool({"--dir", directory.path(), "init"});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_FALSE(directory.exists("elsewhere.xml"));

    result = runTool({"--dir", directory.file("missing"), "init"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vemra-config: configuration directory not found: " +
                              directory.file("missing") + "\n");
}

// A mistyped --dir must not look like an empty configuration.
TEST_F(CommandLineTool, DirectoryWithoutConfigurationFilesIsAnError) {
    Sandbox unrelated;
    unrelated.write("notes.txt", "x");
    // A name that merely begins like a configuration file must not count as one, or a leftover
    // backup would make the directory look configured.
    unrelated.write("Personal.xml.bak", "<daxo_vemrakit/>");
    // Reading commands for both sections must give the same message. The hint names the plain init
    // even with --section shared, as long as neither section has a file.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"tree"}, {"list"}, {"get", "A/B"}, {"dump"}, {"--section", "shared", "tree"}}) {
        SCOPED_TRACE(command.front());
        // The options come first and the command's own words are appended, which works for the
        // entry that starts with --section too.
        std::vector<std::string> arguments = {"--dir", unrelated.path()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        ToolRun result = runTool(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "vemra-config: no configuration files in " + unrelated.path() +
                                  " (run \"vemra-config init\" to start one)\n");
    }
    // One file of either section is a configuration.
    unrelated.write("Shared.xml", "<daxo_vemrakit><A value=\"1\"/></daxo_vemrakit>");
    EXPECT_EQ(runTool({"--dir", unrelated.path(), "--section", "shared", "tree"}).out, "A = 1\n");
}

// list and tree call a text an integer only where it is the plain form of a 32-bit integer,
// which is what a host reading it as an integer gets back unchanged.
TEST_F(CommandLineTool, TypesFollowTheStoredText) {
    struct Case {
        std::string stored;
        std::string type;
    };
    // The rule is that turning the text into a number and back gives the same text. "007" would
    // come back as "7", "+7" as "7" and "-0" as "0", so they are texts, as are numbers outside the
    // range and anything with a space.
    const std::vector<Case> cases = {
        {"7", "integer"},        {"-12", "integer"}, {"0", "integer"}, {"-2147483648", "integer"},
        {"007", "text"},         {"+7", "text"},     {"-0", "text"},   {"2147483648", "text"},
        {"99999999999", "text"}, {" 7", "text"},     {"7 ", "text"},   {"", "text"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stored: '" + c.stored + "'");
        // Set without --int, so that the text is stored exactly as given and not brought into
        // plain form first.
        succeed({"set", "Notes/Value", c.stored});
        // For the empty text the line still has its second tab, which tells it from a key without
        // a value, whose line ends after the type.
        EXPECT_EQ(succeed({"list", "Notes"}), "Notes/Value\t" + c.type + "\t" + c.stored + "\n");
        EXPECT_EQ(succeed({"get", "Notes/Value"}), c.stored + "\n");
        nlohmann::json json = nlohmann::json::parse(succeed({"tree", "Notes", "--json"}));
        EXPECT_EQ(json["children"][0]["type"], c.type);
        EXPECT_EQ(json["children"][0]["value"], c.stored);
        if (c.type == "text") {
            EXPECT_FALSE(json["children"][0].contains("integer"));
        } else {
            // stoi cannot overflow here, as the cases marked integer all lie within 32 bits.
            EXPECT_EQ(json["children"][0]["integer"], std::stoi(c.stored));
        }
    }
}

TEST_F(CommandLineTool, FlatListingsForGrepAndNullSeparatedRecords) {
    // --flat changes the form of the lines but not the depth: the children of Margins appear only
    // with -r, as in the next check.
    EXPECT_EQ(succeed({"list", "--flat", "Printing"}),
              "Printing/Margins\nPrinting/Duplex\nPrinting/Paper size=A4\n");
    EXPECT_EQ(succeed({"list", "-r", "Printing"}),
              "Printing/Margins\nPrinting/Margins/Top=20\nPrinting/Margins/Left=15\n"
              "Printing/Duplex\nPrinting/Paper size=A4\n");
    // tree begins with the key that was asked for, whereas list begins with what lies below it.
    EXPECT_EQ(succeed({"tree", "--flat", "Printing/Margins"}),
              "Printing/Margins\nPrinting/Margins/Top=20\nPrinting/Margins/Left=15\n");
    // The whole section, across its files, in the order of the tree.
    const std::string flat = succeed({"list", "--recursive"});
    EXPECT_EQ(flat, succeed({"tree", "--flat"}));
    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // searching the rest.
    EXPECT_EQ(flat.rfind("General\nGeneral/Language=de-DE\n", 0), 0u) << flat;
    EXPECT_NE(flat.find("\nPrinting/Paper size=A4\n"), std::string::npos);
    // One line per key, 18 in all, the same number as the lines of personalTree.
    EXPECT_EQ(std::count(flat.begin(), flat.end(), '\n'), 18);

    // -z keeps every text whole: records end in NUL, nothing is escaped.
    succeed({"set", "Notes/Lines", "one\ntwo=2"});
    EXPECT_EQ(succeed({"list", "-r", "Notes"}), "Notes/Lines=one\\ntwo=2\n");
    // The length is given because a string built from the literal alone would stop at the NUL.
    // "Notes/Lines=" is 12 characters, "one", the line feed and "two=2" make 21, and the closing
    // NUL 22.
    EXPECT_EQ(succeed({"list", "-r", "-z", "Notes"}), std::string("Notes/Lines=one\ntwo=2\0", 22));
    // tree adds the record for Notes itself, five letters and a NUL, so 6 more than above gives
    // 28.
    EXPECT_EQ(succeed({"tree", "-z", "Notes"}), std::string("Notes\0Notes/Lines=one\ntwo=2\0", 28));
    EXPECT_EQ(run({"list", "--flat", "--json"}).status, 2);
}

// A stored text must not be able to move the cursor, change colours or break a line in a
// terminal that shows a listing; the JSON output and get give it exactly.
TEST_F(CommandLineTool, ControlCharactersAreEscapedInHumanOutput) {
    struct Case {
        const char* name;
        std::string stored;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"line feed and tab", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"CSI", "x\u009b31my", "x\\u009b31my"},
        {"NEL", "x\u0085y", "x\\u0085y"},
        {"first and last C1", "\u0080\u009f", "\\u0080\\u009f"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"printable neighbours stay", "\u00a0\u00e9\u2027\u202a\u20ac",
         "\u00a0\u00e9\u2027\u202a\u20ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        succeed({"set", "Notes/Value", c.stored});
        EXPECT_EQ(succeed({"list", "Notes"}), "Notes/Value\ttext\t" + c.shown + "\n");
        EXPECT_EQ(succeed({"tree", "Notes"}), "Notes\n  Value = " + c.shown + "\n");
        EXPECT_EQ(succeed({"list", "-r", "Notes"}), "Notes/Value=" + c.shown + "\n");
        // get hands the text to programs and so prints it raw, while list and tree above show the
        // escaped form.
        EXPECT_EQ(succeed({"get", "Notes/Value"}), c.stored + "\n");
        EXPECT_EQ(
            nlohmann::json::parse(succeed({"tree", "Notes", "--json"}))["children"][0]["value"],
            c.stored);
    }
}

TEST_F(CommandLineTool, MistypedCommandSuggestsTheClosest) {
    struct Case {
        const char* typed;
        std::string message;
    };
    // Swapped or missing letters lead to a suggestion. A word that resembles no command gets a
    // pointer instead, and the message is matched only up to "(see" to leave the rest of it open.
    const std::vector<Case> cases = {
        {"gte", "unknown command: gte (did you mean get?)"},
        {"lsit", "unknown command: lsit (did you mean list?)"},
        {"tre", "unknown command: tre (did you mean tree?)"},
        {"wacth", "unknown command: wacth (did you mean watch?)"},
        {"inti", "unknown command: inti (did you mean init?)"},
        {"frobnicate", "unknown command: frobnicate (see"},
        {"x", "unknown command: x (see"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The extra argument shows that the unknown command is reported first, whatever follows
        // it.
        ToolRun result = run({c.typed, "General"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("vemra-config: " + c.message, 0), 0u) << result.err;
    }
}

TEST_F(CommandLineTool, VersionNamesTheToolAndTheLibrary) {
    ToolRun result = runTool({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string beside =
        (std::filesystem::path(tool).parent_path() / "libvemra_config.so.1").string();
    // VEMRA_TEST_VERSION has to be a string literal, since it is joined to its neighbours at
    // compile time. The path in brackets tells the user which library was really loaded.
    EXPECT_EQ(result.out, "vemra-config " VEMRA_TEST_VERSION "\nlibrary " VEMRA_TEST_VERSION " (" +
                              beside + ")\n");
    result = runTool({"--version", "--library", sandbox.file("none.so")});
    EXPECT_EQ(result.status, 3);
    // The tool's own version does not depend on the library, so it is still printed when loading
    // fails; the status reports the failure.
    EXPECT_EQ(result.out, "vemra-config " VEMRA_TEST_VERSION "\n");
}

// The library refuses what is not a regular file; the tool must not open one itself, or a
// fifo in place of a configuration file blocks it for good.
TEST_F(CommandLineTool, FifoInPlaceOfAConfigurationFileDoesNotBlock) {
    // Each file is paired with a key it holds, so that the get in the list below has to go to the
    // replaced file.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Personal.xml", "General/Language"}, {"Personal.Printing.xml", "Printing/Duplex"}};
    for (const auto& [name, key] : files) {
        SCOPED_TRACE(name);
        // mkfifo fails when the name is taken, so the regular file has to go first.
        std::filesystem::remove(sandbox.file(name));
        ASSERT_EQ(mkfifo(sandbox.file(name).c_str(), 0644), 0);
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"list"}, {"tree"}, {"list", "-r"}, {"dump"}, {"get", key}}) {
            SCOPED_TRACE(command.front());
            ToolRun result = run(command);
            // Opening a FIFO for reading waits for a writer, and none ever comes here; merely
            // getting a status back is the main point. Either failure status will do, as long as
            // the command ends with one line of explanation.
            EXPECT_TRUE(result.status == 1 || result.status == 3) << result.status;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
        // The FIFO must be removed before the write, which would otherwise open it and wait for a
        // reader. Putting the example file back leaves the next round with a single FIFO.
        std::filesystem::remove(sandbox.file(name));
        sandbox.write(name, vemra_test::readFile(examples + "/" + name));
    }
}

// "vemra-config tree >&-": the output must fail, not land in the first file the library
// opens; a command without output still works.
TEST_F(CommandLineTool, ClosedStandardOutputFailsTheOutputOnly) {
    // With descriptor 1 closed, the next file the process opens gets that number, and anything
    // printed to standard output would then be written into that file.
    RunOptions closed;
    closed.closedOutput = true;
    ToolRun result = run({"tree"}, closed);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "vemra-config: cannot write the output\n");
    result = run({"set", "General/Language", "en"}, closed);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(succeed({"get", "General/Language"}), "en\n");
    // The lock files are likely to be among the first files opened, so stray output would show up
    // in them. They need not exist, but where they do they must be empty.
    for (const char* lockFile : {"Personal.xml.lock", "Shared.xml.lock"}) {
        if (sandbox.exists(lockFile)) {
            EXPECT_EQ(sandbox.read(lockFile), "") << lockFile;
        }
    }
    EXPECT_NE(sandbox.read("Personal.xml").find("<daxo_vemrakit>"), std::string::npos);
}

// Another user may read a directory but not write it: init, set and load fail with the
// system's reason and leave it as it was.
TEST_F(CommandLineTool, UserWhoMayNotWriteChangesNothing) {
    // Changing to another user takes root's rights, so for everyone else the test is skipped and
    // not counted as failed.
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    // Lets the other user enter and read the directory but not create or replace anything in it.
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
    // Without this, init would refuse because the file exists and would never get as far as the
    // missing permission.
    std::filesystem::remove(sandbox.file("Shared.xml"));
    const std::string before = sandbox.read("Personal.xml");
    RunOptions other;
    other.unprivileged = true;
    ToolRun result = run({"--section", "shared", "init"}, other);
    EXPECT_EQ(result.status, 3);
    // The library creates the file, and its report names the file and the system's reason.
    EXPECT_NE(result.err.find("'" + sandbox.file("Shared.xml") +
                              "' cannot be created: Permission denied\n"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(sandbox.exists("Shared.xml"));
    result = run({"set", "General/Language", "en"}, other);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    // Reading needs no write access to the directory or the lock file.
    result = run({"get", "General/Language"}, other);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "de-DE\n");
    // The options are built in a lambda that is called on the spot, because this run also needs an
    // input: "load -" reads the JSON from standard input.
    result = run({"load", "-"}, [] {
        RunOptions options;
        options.unprivileged = true;
        options.input = R"({"personal": [{"key": "General/Language", "value": "en"}]})";
        return options;
    }());
    EXPECT_EQ(result.status, 3);
    // Checked once at the end, so it covers the refused set and the refused load together.
    EXPECT_EQ(sandbox.read("Personal.xml"), before);
}

}  // namespace
