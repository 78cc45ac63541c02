// dump and load of the command-line tool, run as real processes over sandbox directories.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <filesystem>
#include <nlohmann/json.hpp>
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

class DumpAndLoad : public vemra_test::ToolOnExampleCopy {};

RunOptions withInput(const std::string& input) {
    RunOptions options;
    options.input = input;
    return options;
}

// What a backup must keep: nesting across files, keys without a value, texts that look like
// numbers, markup, non-ASCII and control characters, an empty text, a line break.
void writeVariedDirectory(const Sandbox& directory) {
    directory.write("Personal.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n"
                    "  <General><Language value=\"de-DE\"/><Zip value=\"007\"/>"
                    "<Big value=\"99999999999\"/><Empty value=\"\"/><Flag/></General>\n"
                    "  <!-- kept by hand -->\n"
                    "  <Notes><Markup value=\"a &lt; b &amp;&amp; &quot;c&quot; &gt; 'd'\"/>"
                    "<Lines value=\"one&#10;two\"/><Csi value=\"x\xc2\x9by\"/>"
                    "<Name value=\"J\xc3\xbcrgen \xe2\x9c\x93\"/></Notes>\n"
                    "</daxo_vemrakit>\n");
    directory.write("Personal.Printing.xml",
                    "<daxo_vemrakit><Printing><Margins><Top value=\"20\"/></Margins>"
                    "<Duplex/></Printing></daxo_vemrakit>");
    directory.write("Shared.xml",
                    "<daxo_vemrakit><Server><Port value=\"8443\"/></Server></daxo_vemrakit>");
}

ToolRun runIn(const Sandbox& directory, std::vector<std::string> arguments,
              const RunOptions& options = {}) {
    arguments.insert(arguments.begin(), {"--dir", directory.path()});
    return runTool(std::move(arguments), options);
}

bool parses(const std::string& path) {
    xmlDoc* document = xmlReadFile(path.c_str(), nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(document);
    return document != nullptr;
}

TEST_F(DumpAndLoad, RoundTripIntoAFreshDirectoryGivesTheSameBytes) {
    Sandbox original;
    writeVariedDirectory(original);
    ToolRun dump = runIn(original, {"--section", "both", "dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    nlohmann::json json = nlohmann::json::parse(dump.out);
    ASSERT_EQ(json["personal"].size(), 15u) << dump.out;
    EXPECT_EQ(json["personal"][0], nlohmann::json::parse(R"({"section": "personal",
        "key": "General", "type": "none", "value": null})"));
    EXPECT_EQ(json["personal"][2], nlohmann::json::parse(R"({"section": "personal",
        "key": "General/Zip", "type": "text", "value": "007"})"));
    EXPECT_EQ(json["personal"][13]["key"], "Printing/Margins/Top");
    EXPECT_EQ(json["shared"][1]["value"], "8443");

    Sandbox copy;
    ASSERT_EQ(runIn(copy, {"--section", "both", "init"}).status, 0);
    ToolRun load = runIn(copy, {"load", "-"}, withInput(dump.out));
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "");
    EXPECT_EQ(load.err, "");
    ToolRun again = runIn(copy, {"--section", "both", "dump"});
    EXPECT_EQ(again.out, dump.out);
    EXPECT_TRUE(parses(copy.file("Personal.xml")));
    EXPECT_TRUE(parses(copy.file("Shared.xml")));
    EXPECT_EQ(runIn(copy, {"get", "General/Zip"}).out, "007\n");

    // Loading what a directory holds already changes nothing, not even the file's bytes.
    const std::string before = original.read("Personal.xml");
    original.write("dump.json", dump.out);
    EXPECT_EQ(runIn(original, {"load", "--dry-run", original.file("dump.json")}).out, "");
    EXPECT_EQ(runIn(original, {"load", "--replace", original.file("dump.json")}).status, 0);
    EXPECT_EQ(original.read("Personal.xml"), before);
}

TEST_F(DumpAndLoad, SubtreeLoadWithReplaceAndDryRun) {
    ToolRun dump = run({"dump", "Printing"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(nlohmann::json::parse(dump.out), nlohmann::json::parse(R"({"personal": [
        {"section": "personal", "key": "Printing", "type": "none", "value": null},
        {"section": "personal", "key": "Printing/Margins", "type": "none", "value": null},
        {"section": "personal", "key": "Printing/Margins/Top", "type": "integer",
         "value": "20", "integer": 20},
        {"section": "personal", "key": "Printing/Margins/Left", "type": "integer",
         "value": "15", "integer": 15},
        {"section": "personal", "key": "Printing/Duplex", "type": "none", "value": null},
        {"section": "personal", "key": "Printing/Paper size", "type": "text",
         "value": "A4"}]})"));
    sandbox.write("printing.json", dump.out);

    succeed({"set", "Printing/Margins/Top", "99"});
    succeed({"delete", "Printing/Duplex"});
    succeed({"set", "Printing/Extra/Deep", "x"});
    succeed({"set", "General/Language", "en"});
    const std::string changed = sandbox.read("Personal.Printing.xml");

    EXPECT_EQ(succeed({"load", "--dry-run", sandbox.file("printing.json")}),
              "changed Printing/Margins/Top = 20\nadded Printing/Duplex\n");
    EXPECT_EQ(succeed({"load", "--dry-run", "--replace", sandbox.file("printing.json")}),
              "changed Printing/Margins/Top = 20\nadded Printing/Duplex\n"
              "removed Printing/Extra\nremoved Printing/Extra/Deep\n");
    EXPECT_EQ(sandbox.read("Personal.Printing.xml"), changed);

    // Without --replace what the dump does not hold stays; with it, it goes, but only below
    // the loaded keys.
    succeed({"load", sandbox.file("printing.json")});
    EXPECT_EQ(succeed({"get", "Printing/Extra/Deep"}), "x\n");
    succeed({"load", "--replace", sandbox.file("printing.json")});
    // A key added again goes last among its siblings.
    EXPECT_EQ(succeed({"list", "-r", "Printing"}),
              "Printing/Margins\nPrinting/Margins/Top=20\nPrinting/Margins/Left=15\n"
              "Printing/Paper size=A4\nPrinting/Duplex\n");
    EXPECT_EQ(succeed({"get", "General/Language"}), "en\n");
}

// A key that the dump holds without a value loses its value only with --replace, and keeps
// what is below it that the dump holds.
TEST_F(DumpAndLoad, ReplaceClearsAValueTheDumpDoesNotHold) {
    succeed({"set", "Editor", "stray"});
    sandbox.write("editor.json", R"({"personal": [{"key": "Editor"},
        {"key": "Editor/FontSize", "value": "12"}]})");
    succeed({"load", sandbox.file("editor.json")});
    EXPECT_EQ(succeed({"get", "Editor"}), "stray\n");
    EXPECT_EQ(succeed({"load", "--replace", "-n", sandbox.file("editor.json")}),
              "changed Editor\nremoved Editor/FontName\nremoved Editor/TabWidth\n"
              "removed Editor/ShowWhitespace\n");
    succeed({"load", "--replace", sandbox.file("editor.json")});
    EXPECT_EQ(succeed({"tree", "Editor"}), "Editor\n  FontSize = 12\n");
}

struct RefusedDump {
    const char* name;
    std::string dump;
    int status;
    std::string message;  // what follows "vemra-config: "
};

// A refused dump changes nothing and says where it went wrong, with exit status 2: what
// the JSON document no longer shows (a member given twice, a NUL character that the library
// would cut a key or a value at) is refused as well as what does not parse.
TEST_F(DumpAndLoad, RefusedDumpChangesNothing) {
    const std::string input = "the standard input is not a dump: ";
    const std::vector<RefusedDump> cases = {
        {"no JSON", "{\"personal\": [", 2,
         input + "line 1, column 15: syntax error while parsing value"},
        {"bad JSON on a later line", "{\"personal\": [\n  {\"key\": \"A\",}\n]}", 2,
         input + "line 2, column 15: syntax error"},
        {"a number", "7", 2, input + "not a JSON object or array"},
        {"unknown section", R"({"team": []})", 2, input + "unknown section \"team\""},
        {"section not an array", R"({"personal": {}})", 2, input + "\"personal\" is not an array"},
        {"entry without key", R"({"personal": [{"value": "1"}]})", 2,
         input + "key 1 has no \"key\" text"},
        {"empty key", R"({"personal": [{"key": ""}]})", 2, input + "key 1 has no \"key\" text"},
        {"fraction as value", R"({"personal": [{"key": "A", "value": 1.5}]})", 2,
         input + "key 1 (A) has a value that is neither a text, an integer nor null"},
        {"truth value as value", R"({"personal": [{"key": "A", "value": true}]})", 2,
         input + "key 1 (A) has a value that is neither"},
        {"integer that disagrees", R"({"personal": [{"key": "A", "value": "20", "integer": 25}]})",
         2, input + "key 1 (A) has an \"integer\" that is not its \"value\" read as one"},
        {"unknown member", R"({"personal": [{"key": "A", "kind": "text"}]})", 2,
         input + "key 1 (A) has an unknown member \"kind\""},
        {"repeated key", R"({"personal": [{"key": "A"}, {"key": "A"}]})", 2,
         input + "key 2 (A) is given twice in the personal section"},
        {"entry of the other section", R"({"personal": [{"key": "A", "section": "shared"}]})", 2,
         input + "key 1 (A) is of the shared section, in the list of the personal section"},
        {"NUL in a key", "{\"key\": \"Keep\\u0000X\", \"value\": \"1\"}", 2,
         input + "line 1, column 9: a text holds a NUL character"},
        {"NUL in a value", "{\"personal\": [\n {\"key\": \"Keep\", \"value\": \"ab\\u0000cd\"}]}",
         2, input + "line 2, column 27: a text holds a NUL character"},
        {"member twice in a key", "{\"personal\": [{\"key\": \"Keep\",\n  \"key\": \"Other\"}]}", 2,
         input + "line 2, column 3: the member \"key\" is given twice in one object"},
        {"section twice", "{\"personal\": [],\n\"personal\": [{\"key\": \"Keep\"}]}", 2,
         input + "line 2, column 1: the member \"personal\" is given twice in one object"},
        // One key no element can hold refuses the whole batch, the valid changes with it.
        {"key no element can hold",
         R"({"personal": [{"key": "General/Language", "value": "en"},
             {"key": "Bad.Name", "value": "x"}]})",
         2, "the changes were refused: Illegal key path: 'Bad.Name'"},
    };
    const std::string personal = sandbox.read("Personal.xml");
    for (const RefusedDump& refused : cases) {
        SCOPED_TRACE(refused.name);
        ToolRun result = run({"load", "-"}, withInput(refused.dump));
        EXPECT_EQ(result.status, refused.status) << result.err;
        EXPECT_EQ(result.err.rfind("vemra-config: " + refused.message, 0), 0u) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(sandbox.read("Personal.xml"), personal);
        if (refused.message.rfind(input, 0) == 0) {
            EXPECT_EQ(run({"load", "--dry-run", "-"}, withInput(refused.dump)).out, "");
        }
    }
    ToolRun missing = run({"load", sandbox.file("missing.json")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "vemra-config: cannot open the dump " + sandbox.file("missing.json") +
                               ": No such file or directory\n");
    EXPECT_EQ(run({"load"}).status, 2);
}

// load reads back what get --json, list --json, tree --json and dump print, and what a person
// writes by hand: an integer for a value, keys without a section or type.
TEST_F(DumpAndLoad, LoadReadsEveryJsonTheToolPrints) {
    struct Case {
        const char* name;
        std::vector<std::string> printing;  // the command whose output is loaded
        std::vector<std::string> loading;   // options of load before "-"
        std::vector<std::string> check;     // a get whose output must not change
    };
    const std::vector<Case> cases = {
        {"get --json",
         {"get", "Printing/Margins/Top", "--json"},
         {},
         {"get", "Printing/Margins/Top"}},
        {"list --json", {"list", "Printing", "--json"}, {}, {"get", "Printing/Paper size"}},
        {"tree --json of a key",
         {"tree", "Printing", "--json"},
         {},
         {"get", "Printing/Margins/Left"}},
        {"tree --json of a section",
         {"--section", "shared", "tree", "--json"},
         {},
         {"--section", "shared", "get", "Server/Port"}},
        {"dump of both", {"--section", "both", "dump"}, {}, {"get", "Editor/FontName"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = succeed(c.printing);
        const std::string expected = succeed(c.check);
        Sandbox fresh;
        ASSERT_EQ(runIn(fresh, {"--section", "both", "init"}).status, 0);
        std::vector<std::string> load = c.loading;
        load.insert(load.begin(), "load");
        load.push_back("-");
        ToolRun result = runIn(fresh, load, withInput(printed));
        EXPECT_EQ(result.status, 0) << result.err;
        ToolRun check = runIn(fresh, c.check);
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.out, expected);
    }
    // Written by hand: an integer value is stored as its decimal text.
    succeed({"load", "-"}, withInput(R"({"personal": [{"key": "Notes/Count", "value": 1},
        {"key": "Notes/Big", "value": -99999999999}, {"key": "Notes/Empty", "value": null}]})"));
    EXPECT_EQ(succeed({"get", "Notes/Count"}), "1\n");
    EXPECT_EQ(succeed({"get", "Notes/Big"}), "-99999999999\n");
    EXPECT_EQ(nlohmann::json::parse(succeed({"get", "Notes/Empty", "--json"}))["type"], "none");
}

// --section chooses what of a dump is loaded, and where keys without a section go.
TEST_F(DumpAndLoad, SectionOptionChoosesWhatIsLoaded) {
    const std::string both = R"({"personal": [{"key": "Notes/Mine", "value": "p"}],
        "shared": [{"key": "Notes/Ours", "value": "s"}]})";
    ToolRun result = run({"--section", "shared", "load", "-"}, withInput(both));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "vemra-config: note: the personal section of the standard input is not "
              "loaded (--section shared)\n");
    EXPECT_EQ(succeed({"--section", "shared", "get", "Notes/Ours"}), "s\n");
    EXPECT_EQ(run({"get", "Notes/Mine"}).status, 1);
    succeed({"--section", "both", "load", "-"}, withInput(both));
    EXPECT_EQ(succeed({"get", "Notes/Mine"}), "p\n");

    // A key without a section goes to --section.
    succeed({"--section", "shared", "load", "-"},
            withInput(R"([{"key": "Notes/Bare", "value": "b"}])"));
    EXPECT_EQ(succeed({"--section", "shared", "get", "Notes/Bare"}), "b\n");
    EXPECT_EQ(run({"get", "Notes/Bare"}).status, 1);

    // A dump with nothing of the section asked for is refused.
    result = run({"--section", "shared", "load", "-"},
                 withInput(R"({"personal": [{"key": "Notes/Mine", "value": "x"}]})"));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("holds no keys of the shared section"), std::string::npos)
        << result.err;
    EXPECT_EQ(succeed({"get", "Notes/Mine"}), "p\n");
}

// A dump of both sections into a directory that has only one: nothing is loaded, and the
// message says how to start the other.
TEST_F(DumpAndLoad, LoadIntoAnUnstartedSectionSaysHowToStartIt) {
    ToolRun dump = run({"--section", "both", "dump"});
    Sandbox fresh;
    ASSERT_EQ(runIn(fresh, {"init"}).status, 0);
    const std::string empty = fresh.read("Personal.xml");
    ToolRun load = runIn(fresh, {"load", "-"}, withInput(dump.out));
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find("run \"vemra-config --section shared init\""), std::string::npos)
        << load.err;
    EXPECT_EQ(fresh.read("Personal.xml"), empty);
    // Of both sections, one without a file dumps as empty.
    EXPECT_EQ(nlohmann::json::parse(runIn(fresh, {"--section", "both", "dump"}).out),
              nlohmann::json::parse(R"({"personal": [], "shared": []})"));
}

// A key whose name no element can hold as written (a space, which element names lose) loads
// as the named value element it was dumped from: the bundled example, dumped, loaded into a
// fresh directory and dumped again, gives the same bytes, and the second load changes nothing.
TEST_F(DumpAndLoad, KeysWithSpacesLoadBackUnderTheirNames) {
    ToolRun dump = run({"--section", "both", "dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    Sandbox fresh;
    ASSERT_EQ(runIn(fresh, {"--section", "both", "init"}).status, 0);
    ToolRun load = runIn(fresh, {"load", "-"}, withInput(dump.out));
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.err, "");
    EXPECT_EQ(runIn(fresh, {"--section", "both", "dump"}).out, dump.out);
    EXPECT_EQ(runIn(fresh, {"get", "Printing/Paper size"}).out, "A4\n");
    EXPECT_EQ(runIn(fresh, {"load", "--dry-run", "-"}, withInput(dump.out)).out, "");
    // set and delete change what get reads, and nothing beside it.
    EXPECT_EQ(succeed({"set", "Printing/Paper size", "US Letter"}), "");
    EXPECT_EQ(
        succeed({"list", "Printing"}),
        "Printing/Margins\tnone\nPrinting/Duplex\tnone\nPrinting/Paper size\ttext\tUS Letter\n");
    EXPECT_EQ(succeed({"delete", "Printing/Paper size"}), "");
    EXPECT_EQ(run({"get", "Printing/Paper size"}).status, 1);
}

}  // namespace
