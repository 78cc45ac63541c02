// The command-line tool, run as real processes over sandbox copies of the bundled example.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/sandbox.h"

// Starts the command-line tool as a child process for each check and compares its exit status,
// standard output and standard error with what is expected. The fixture fills a sandbox with the
// example XML files, and its run method puts that directory in front of the arguments before
// handing them to runTool. The succeed method adds the checks for a clean run and gives back the
// output, so most tests are written as expected text against one command. Tests that need another
// directory, or none at all, call runTool directly.
extern char** environ;

namespace {

using vemra_test::ChildProcess;
using vemra_test::Sandbox;

const std::string tool = VEMRA_CONFIG_TOOL;
const std::string examples = VEMRA_CONFIG_EXAMPLES;

// The status stays -1 when runTool gives up before a child is started.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Empty: the test's own working directory.
    std::string workingDirectory;
    // Variables set (or, with an empty value, removed) for the tool.
    std::vector<std::pair<std::string, std::string>> environment;
    // The child drops its privileges just before it executes the tool; the test process keeps its
    // own.
    bool unprivileged = false;
};

// Builds the envp array from the inherited environment with the overrides applied. The pointers
// refer into storage, so the caller must keep storage alive and unchanged until execve has used
// them.
std::vector<char*> environmentFor(const RunOptions& options, std::vector<std::string>& storage) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string entry = *variable;
        bool replaced = false;
        for (const auto& [name, value] : options.environment) {
            // The equals sign is part of the prefix, so an override of PATH replaces PATH=/bin but
            // leaves PATHS=/x alone.
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        }
        if (!replaced) {
            storage.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.environment) {
        // The inherited entry was already left out above, so skipping an empty value is what
        // removes the variable.
        if (!value.empty()) {
            storage.push_back(name + "=" + value);
        }
    }
    std::vector<char*> pointers;
    // Pointers are taken only after the last push_back, because growing the vector could move the
    // strings and leave earlier pointers dangling.
    for (std::string& entry : storage) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the tool with `arguments` and collects what it prints and its exit status.
ToolRun runTool(std::vector<std::string> arguments, const RunOptions& options = {}) {
    // The program's own path goes first, as argv[0]. The arguments are a copy owned by this call,
    // and must not be added to once the pointers below are taken.
    arguments.insert(arguments.begin(), tool);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentStorage;
    std::vector<char*> envp = environmentFor(options, environmentStorage);

    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the tool. The copies made by dup2 do not
    // inherit the flag, so the tool keeps just its standard output and standard error.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // The body gives 125 when the setup fails and 126 when execve fails, which keeps both apart
    // from the statuses 0 to 3 that the tests expect of the tool.
    ChildProcess child([&] {
        if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) {
            return 125;
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            return 125;
        }
        if (options.unprivileged && !vemra_test::dropPrivileges()) {
            return 125;
        }
        // execve returns only on failure, so the line after it is reached only when the tool could
        // not be started.
        execve(tool.c_str(), argv.data(), envp.data());
        return 126;
    });
    // The parent must give up its write ends, or read would never report the end of the streams
    // and the loop below would not finish.
    close(out[1]);
    close(err[1]);

    ToolRun run;
    // Both pipes are drained together. Reading one to its end first could deadlock, with the tool
    // blocked on writing to the other, full pipe.
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // A failed poll, such as one interrupted by a signal, is tried again, since its revents
        // cannot be used.
        if (poll(streams, 2, -1) < 0) {
            continue;
        }
        for (int index = 0; index < 2; ++index) {
            // A closed stream has the descriptor -1, which poll ignores. Testing for any event
            // rather than POLLIN also catches a hang-up with no data left, where read then gives
            // 0.
            if (streams[index].fd < 0 || streams[index].revents == 0) {
                continue;
            }
            char buffer[4096];
            // One read may bring only part of the output, so pieces are appended until read gives
            // 0 or fails, which closes that stream.
            ssize_t length = read(streams[index].fd, buffer, sizeof buffer);
            if (length > 0) {
                texts[index]->append(buffer, static_cast<size_t>(length));
            } else {
                close(streams[index].fd);
                streams[index].fd = -1;
                --open;
            }
        }
    }
    // Waiting comes after both streams have ended, because a tool with more output than a pipe
    // holds could not exit before it was read.
    run.status = child.wait();
    return run;
}

// A sandbox holding a copy of the example configuration directory.
class CommandLineTool : public ::testing::Test {
  protected:
    // The file names are kept as they are, because they decide which section and keys a file
    // holds.
    void SetUp() override {
        for (const auto& entry : std::filesystem::directory_iterator(examples)) {
            if (entry.path().extension() == ".xml") {
                const std::string name = entry.path().filename().string();
                sandbox.write(name, vemra_test::readFile(entry.path().string()));
            }
        }
    }

    // The directory comes first, so a test can pass a --dir of its own in the arguments; the
    // failure cases below expect that later one to count.
    ToolRun run(std::vector<std::string> arguments, RunOptions options = {}) {
        arguments.insert(arguments.begin(), {"--dir", sandbox.path()});
        return runTool(std::move(arguments), options);
    }

    // Runs a command that must succeed silently on stderr; gives its output.
    std::string succeed(const std::vector<std::string>& arguments) {
        ToolRun result = run(arguments);
        // These checks do not end the test, so the output is returned and compared even after a
        // failure, with the tool's message shown beside it.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    // GoogleTest makes a new fixture object for each test, so what one test writes, deletes or
    // makes read-only does not reach the next.
    Sandbox sandbox;
};

// Each level is indented by two spaces. A key without a value, such as ShowWhitespace, is a bare
// name with no equals sign.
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
    // The tree of one key starts with its full path, while the keys below it show only their own
    // names.
    EXPECT_EQ(succeed({"tree", "Printing/Margins"}), "Printing/Margins\n  Top = 20\n  Left = 15\n");
    EXPECT_EQ(succeed({"tree", "Printing/Paper size"}), "Printing/Paper size = A4\n");
}

// A list holds only the direct children, each with its full path. A key without a value gives two
// columns instead of three, and with no key given the top keys are listed.
TEST_F(CommandLineTool, ListPrintsKeyTypeAndValueSeparatedByTabs) {
    EXPECT_EQ(succeed({"list", "Printing"}),
              "Printing/Margins\tnone\nPrinting/Duplex\tnone\nPrinting/Paper size\ttext\tA4\n");
    EXPECT_EQ(succeed({"list", "Printing/Margins"}),
              "Printing/Margins/Top\tinteger\t20\nPrinting/Margins/Left\tinteger\t15\n");
    EXPECT_EQ(succeed({"list"}), "General\tnone\nEditor\tnone\nWindow\tnone\nPrinting\tnone\n");
}

// Which file holds a key is decided by the file names; the whole-section tree must show each
// key once, from the file that the key reads, and leave out what no key can name.
TEST_F(CommandLineTool, TreeShowsEachTopKeyFromTheFileThatHoldsIt) {
    Sandbox directory;
    // Printing also has a file of its own, so the copy here with Stale must not be shown. Bad.Name
    // is left out because a key cannot contain the dot.
    directory.write("Personal.xml",
                    "<daxo_vemrakit><!-- kept by hand --><Printing><Stale value=\"1\"/></Printing>"
                    "<View value=\"list\"/><Bad.Name value=\"2\"/></daxo_vemrakit>");
    directory.write("Personal.Printing.xml",
                    "<daxo_vemrakit><Printing><Copies value=\"2\"/></Printing></daxo_vemrakit>");
    // The dots in the file name stand for levels of the key, so this file holds Jobs/Queue and
    // what is below it.
    directory.write("Personal.Jobs.Queue.xml",
                    "<daxo_vemrakit><Jobs><Queue><Limit value=\"8\"/></Queue></Jobs>"
                    "</daxo_vemrakit>");
    // This belongs to the other section, so Other must not turn up in the personal tree.
    directory.write("Shared.xml", "<daxo_vemrakit><Other value=\"x\"/></daxo_vemrakit>");
    ToolRun result = runTool({"--dir", directory.path(), "tree"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Printing keeps its place from Personal.xml although its content comes from the other file,
    // and Jobs, which Personal.xml does not mention, comes last.
    EXPECT_EQ(result.out, "Printing\n  Copies = 2\nView = list\nJobs\n  Queue\n    Limit = 8\n");
}

struct RoundTrip {
    const char* name;
    std::vector<std::string> setArguments;  // after KEY VALUE
    std::string value;
    std::string printed;   // by get
    std::string jsonType;  // by get --json
};

TEST_F(CommandLineTool, SetThenGetRoundTripsIntegersAndTexts) {
    // The cases cover both ends of the 32-bit range and how a type is chosen. Without an option,
    // -12 becomes an integer but 99999999999 does not fit and becomes text; with --text, 0042
    // keeps its zeros.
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
        // Each case writes the same key, so it also shows that set replaces the value and type
        // left by the case before.
        std::vector<std::string> set = {"set", "Notes/Entry", trip.value};
        set.insert(set.end(), trip.setArguments.begin(), trip.setArguments.end());
        EXPECT_EQ(succeed(set), "");
        EXPECT_EQ(succeed({"get", "Notes/Entry"}), trip.printed);
        nlohmann::json json = nlohmann::json::parse(succeed({"get", "Notes/Entry", "--json"}));
        EXPECT_EQ(json["type"], trip.jsonType);
        // An integer comes back as a JSON number, which would not equal the string in the case;
        // its digits were already checked through the printed form.
        if (trip.jsonType == "text") {
            EXPECT_EQ(json["value"], trip.value);
        }
    }
    // The markup reached the file escaped, so that the file stays well-formed.
    succeed({"set", "Notes/Entry", "<&>"});
    EXPECT_NE(sandbox.read("Personal.xml").find("&lt;&amp;&gt;"), std::string::npos);
    // get gives the text as stored, --int the number it holds.
    succeed({"set", "Notes/Entry", "007"});
    EXPECT_EQ(succeed({"get", "Notes/Entry"}), "007\n");
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--text"}), "007\n");
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--int"}), "7\n");
    EXPECT_EQ(nlohmann::json::parse(succeed({"get", "Notes/Entry", "--int", "--json"}))["value"],
              7);
    succeed({"set", "Notes/Entry", "99999999999"});
    // Reading is limited to the 32-bit range: 99999999999 gives the largest integer, 2147483647,
    // instead of an error. Writing with --int is stricter and refuses 2147483648, as the failure
    // cases show.
    EXPECT_EQ(succeed({"get", "Notes/Entry", "--int"}), "2147483647\n");
}

TEST_F(CommandLineTool, JsonOutputParsesAndCarriesTypes) {
    nlohmann::json value =
        nlohmann::json::parse(succeed({"get", "Printing/Margins/Top", "--json"}));
    EXPECT_EQ(value, nlohmann::json::parse(R"({"key": "Printing/Margins/Top",
        "section": "personal", "type": "integer", "value": 20})"));

    // The list is a flat array that marks keys with children by hasChildren. A key without a value
    // has a null value and the type none.
    nlohmann::json list = nlohmann::json::parse(succeed({"list", "Printing", "--json"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["key"], "Printing/Margins");
    EXPECT_EQ(list[0]["hasChildren"], true);
    EXPECT_TRUE(list[1]["value"].is_null());
    EXPECT_EQ(list[1]["type"], "none");
    EXPECT_EQ(list[2]["name"], "Paper size");
    EXPECT_EQ(list[2]["value"], "A4");

    nlohmann::json tree = nlohmann::json::parse(succeed({"tree", "Printing", "--json"}));
    EXPECT_EQ(tree["key"], "Printing");
    ASSERT_EQ(tree["children"].size(), 3u);
    const nlohmann::json& margins = tree["children"][0]["children"];
    ASSERT_EQ(margins.size(), 2u);
    EXPECT_EQ(margins[1]["key"], "Printing/Margins/Left");
    EXPECT_EQ(margins[1]["value"], 15);

    nlohmann::json section =
        nlohmann::json::parse(succeed({"--section", "shared", "tree", "--json"}));
    // A tree without a key is an array with one object for each top key, whereas a tree of one key
    // is that object itself.
    ASSERT_TRUE(section.is_array());
    ASSERT_EQ(section.size(), 3u);
    EXPECT_EQ(section[2]["children"][0]["name"], "Default printer");
    EXPECT_EQ(section[2]["children"][0]["value"], "Office, 2nd floor");

    // A text no line-based output could hold comes back whole.
    succeed({"set", "Notes/Lines", "one\ntwo\t\u00e9"});
    EXPECT_EQ(nlohmann::json::parse(succeed({"tree", "Notes", "--json"}))["children"][0]["value"],
              "one\ntwo\t\u00e9");
    // The line-based tree writes the line break and the tab as backslash sequences, so each key
    // stays on one line; the accented letter is left as it is.
    EXPECT_EQ(succeed({"tree", "Notes"}), "Notes\n  Lines = one\\ntwo\\t\u00e9\n");
}

TEST_F(CommandLineTool, DefaultIsGivenOnlyForAMissingKey) {
    EXPECT_EQ(succeed({"get", "Printing/Margins/Top", "--default", "7"}), "20\n");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Bottom", "--default", "7"}), "7\n");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Bottom", "--default", "a & b"}), "a & b\n");
    // A default is typed the way set types a value: -3 becomes an integer, and --text keeps it as
    // text.
    EXPECT_EQ(
        nlohmann::json::parse(succeed({"get", "Printing/Gutter", "--default", "-3", "--json"})),
        nlohmann::json::parse(R"({"key": "Printing/Gutter", "section": "personal",
            "type": "integer", "value": -3})"));
    EXPECT_EQ(nlohmann::json::parse(succeed(
                  {"get", "Printing/Gutter", "--default", "-3", "--text", "--json"}))["type"],
              "text");
    // A missing configuration file is not a missing key.
    std::filesystem::remove(sandbox.file("Shared.xml"));
    ToolRun result = run({"--section", "shared", "get", "Server/Host", "--default", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

TEST_F(CommandLineTool, QueryDeleteAndKeysWithoutValue) {
    // The two lines are independent: a key that does not exist can still be reported as writable,
    // as the next query shows.
    EXPECT_EQ(succeed({"query", "Printing/Margins"}), "exists\nwritable\n");
    // A missing key is told by the exit status too, so that scripts can test it.
    ToolRun missing = run({"query", "Printing/Gutter"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "writable\n");
    EXPECT_EQ(missing.err, "");
    missing = run({"query", "--quiet", "Printing/Gutter"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(succeed({"query", "-q", "Printing/Margins"}), "");

    EXPECT_EQ(succeed({"set", "Printing/Staple", "--no-value"}), "");
    EXPECT_EQ(succeed({"get", "Printing/Staple"}), "");
    EXPECT_EQ(nlohmann::json::parse(succeed({"get", "Printing/Staple", "--json"}))["type"], "none");
    // On a key that already has a value, --no-value changes nothing, so Top still reads 20.
    EXPECT_EQ(succeed({"set", "Printing/Margins/Top", "--no-value"}), "");
    EXPECT_EQ(succeed({"get", "Printing/Margins/Top"}), "20\n");

    EXPECT_EQ(succeed({"delete", "Printing/Margins"}), "");
    // Deleting Margins took Top and Left with it, and the newly set Staple stands after the
    // existing keys.
    EXPECT_EQ(succeed({"tree", "Printing"}), "Printing\n  Duplex\n  Paper size = A4\n  Staple\n");
    // Deleting a key that is already gone succeeds, so a script may repeat it.
    EXPECT_EQ(succeed({"delete", "Printing/Margins"}), "");
    EXPECT_EQ(run({"query", "Printing/Margins"}).status, 1);
}

TEST_F(CommandLineTool, QueryOfAReadOnlyFileIsNotWritable) {
    // Mode 0444 leaves the file readable to everyone, so the query can still find the key after
    // privileges are dropped.
    ASSERT_EQ(chmod(sandbox.file("Personal.Printing.xml").c_str(), 0444), 0);
    RunOptions options;
    // Root is not held back by permission bits and would find the file writable, so the tool must
    // run as another user when the tests run as root.
    options.unprivileged = getuid() == 0;
    ToolRun result = run({"query", "Printing/Duplex"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "exists\n");
}

// A relative directory means the user's working directory, not the tool's.
TEST_F(CommandLineTool, DirectoryIsTakenFromTheWorkingDirectory) {
    const std::filesystem::path directory(sandbox.path());
    RunOptions inside;
    inside.workingDirectory = directory.string();
    // This goes through runTool because run would add --dir, and the point is that the working
    // directory is used without it.
    ToolRun result = runTool({"get", "Printing/Margins/Left"}, inside);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "15\n");

    RunOptions above;
    above.workingDirectory = directory.parent_path().string();
    // Global options may also follow the command.
    result =
        runTool({"get", "Printing/Margins/Left", "--dir", directory.filename().string()}, above);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "15\n");
}

struct Failure {
    const char* name;
    std::vector<std::string> arguments;  // after --dir SANDBOX
    int status;
    // An empty message leaves just the program's prefix to be checked.
    std::string message;  // what stderr's one line starts with, after "vemra-config: "
};

TEST_F(CommandLineTool, ExitStatusTellsTheKindOfFailure) {
    const std::string missing = sandbox.file("missing");
    sandbox.write("not-a-directory", "");
    // Kept for the comparison after the loop, which shows that the refused set commands left this
    // file untouched.
    const std::string before = sandbox.read("Personal.xml");
    // With this file gone, reading and writing a key of the shared section both have to fail with
    // status 1.
    std::filesystem::remove(sandbox.file("Shared.xml"));
    // In these cases, status 1 means that a key, file or directory is not there or not usable, 2
    // that the command line is wrong, and 3 that the value has the wrong type, the key is invalid
    // or the library cannot be loaded.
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
        {"key no element can hold", {"set", "General/Lang.uage", "en"}, 3, ""},
        {"directory that is a file",
         {"--dir", sandbox.file("not-a-directory"), "tree"},
         1,
         "not a directory: " + sandbox.file("not-a-directory")},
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
        // Only the start is compared, so a message may go on with details such as the loader's own
        // text.
        EXPECT_EQ(result.err.compare(0, prefix.size(), prefix), 0) << result.err;
        // This must stop the test: with an empty text, find gives npos and size() - 1 wraps around
        // to the same number, so the next check would pass.
        ASSERT_FALSE(result.err.empty());
        // The first line break being the last character proves that there is exactly one line and
        // that it is complete.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
    EXPECT_EQ(sandbox.read("Personal.xml"), before);
    EXPECT_EQ(run({"get", "General/Language"}).status, 0);
}

TEST_F(CommandLineTool, LibraryOptionOverridesTheEnvironment) {
    const std::string missing = sandbox.file("no-library.so");
    RunOptions badEnvironment;
    badEnvironment.environment = {{"VEMRA_CONFIG_LIBRARY", missing}};
    ToolRun result = run({"get", "Printing/Margins/Top"}, badEnvironment);
    EXPECT_EQ(result.status, 3);
    // The file name in the message shows that the path really came from the variable.
    EXPECT_NE(result.err.find("no-library.so"), std::string::npos) << result.err;

    // The library is expected in the same directory as the tool. The environment still names the
    // missing file, so success here is due to the option alone.
    const std::string beside =
        (std::filesystem::path(tool).parent_path() / "libvemra_config.so.1").string();
    result = run({"--library", beside, "get", "Printing/Margins/Top"}, badEnvironment);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "20\n");
}

TEST_F(CommandLineTool, HelpForTheToolAndEachCommand) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* command : {"get", "set", "delete", "query", "list", "tree"}) {
        SCOPED_TRACE(command);
        // The line break, indent and trailing space tie the match to the command's own line in the
        // help, so the word elsewhere in the text does not count.
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos);
        // Help is given without the key that get, for one, otherwise demands, and without any
        // directory.
        ToolRun commandHelp = runTool({command, "--help"});
        EXPECT_EQ(commandHelp.status, 0);
        EXPECT_NE(commandHelp.out.find(std::string("Usage: vemra-config ") + command + " "),
                  std::string::npos)
            << commandHelp.out.substr(0, 200);
    }
}

}  // namespace
