// The commands that change many keys at once on a person's say-so: edit, through the user's
// editor, and reset, after showing what goes; and --show-origin, which tells where each key
// lives. Run as real processes, with a script standing in for the editor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/sandbox.h"
#include "harness/tool_fixture.h"
#include "harness/tool_run.h"

namespace {

using vemra_test::RunOptions;
using vemra_test::Sandbox;
using vemra_test::ToolRun;

class EditAndReset : public vemra_test::ToolOnExampleCopy {
  protected:
    // Options that make `script` the editor: it is run by the shell with the file as $1, and
    // may keep what it was given in edited.json beside the sandbox's files.
    RunOptions editor(const std::string& script) {
        scripts.write("editor.sh", "#!/bin/sh\n" + script + "\n");
        chmod(scripts.file("editor.sh").c_str(), 0755);
        RunOptions options;
        options.environment = {{"VISUAL", ""}, {"EDITOR", scripts.file("editor.sh")}};
        return options;
    }

    Sandbox scripts;
};

// What the editor changes, adds and removes is changed, added and removed, in one batch per
// file; what it leaves stays byte for byte.
TEST_F(EditAndReset, EditAppliesWhatTheEditorChanged) {
    const std::string general = sandbox.read("Personal.xml");
    const std::string dump = succeed({"dump", "Printing"});
    const std::string script =
        "cp \"$1\" " + scripts.file("given.json") +
        "\npython3 - \"$1\" <<'PY'\n"
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "keys = [k for k in d['personal'] if k['key'] != 'Printing/Duplex']\n"
        "for k in keys:\n"
        "    if k['key'] == 'Printing/Margins/Top': k.pop('integer', None); k['value'] = '25'\n"
        "keys.append({'key': 'Printing/Staple', 'value': 'corner'})\n"
        "d['personal'] = keys\n"
        "json.dump(d, open(sys.argv[1], 'w'), indent=2)\n"
        "PY";
    ToolRun result = run({"edit", "Printing"}, editor(script));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The editor was given the dump of the key.
    EXPECT_EQ(scripts.read("given.json"), dump);
    EXPECT_EQ(succeed({"list", "-r", "Printing"}),
              "Printing/Margins\nPrinting/Margins/Top=25\nPrinting/Margins/Left=15\n"
              "Printing/Paper size=A4\nPrinting/Staple=corner\n");
    EXPECT_EQ(sandbox.read("Personal.xml"), general);
}

TEST_F(EditAndReset, EditThatChangesNothingOrFailsChangesNothing) {
    const std::string printing = sandbox.read("Personal.Printing.xml");
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::string message;  // the start of the standard error stream
    };
    const std::vector<Case> cases = {
        {"left as it was", "true", 0, ""},
        {"editor fails", "echo '{}' > \"$1\"; exit 4", 3,
         "vemra-config: the editor (" + scripts.file("editor.sh") +
             ") ended with status 4; nothing changed"},
        {"no JSON", "printf '{\"personal\": [\\n  {\"key\": }]}' > \"$1\"", 2, "vemra-config: /"},
        {"NUL in a value",
         "printf '{\"personal\": [{\"key\": \"Printing/Duplex\", \"value\": \"a\\\\u0000b\"}]}' > "
         "\"$1\"",
         2, "vemra-config: /"},
        {"key no element can hold",
         "printf '{\"personal\": [{\"key\": \"Printing//Bad\", \"value\": \"1\"}]}' > \"$1\"", 2,
         "vemra-config: the changes were refused: Illegal key path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun result = run({"edit", "Printing"}, editor(c.script));
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
        EXPECT_EQ(sandbox.read("Personal.Printing.xml"), printing);
        if (c.status == 2) {
            // The refused edit is kept for another try, and its name told.
            const std::string marker = "the edit is kept in ";
            const std::string::size_type at = result.err.find(marker);
            ASSERT_NE(at, std::string::npos) << result.err;
            const std::string kept =
                result.err.substr(at + marker.size(), result.err.size() - at - marker.size() - 1);
            EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
            std::filesystem::remove(kept);
        }
    }
}

TEST_F(EditAndReset, ResetShowsWhatGoesAndDeletesOnlyWhenConfirmed) {
    const std::string listing =
        "  Printing/Margins\n  Printing/Margins/Top\n  Printing/Margins/Left\n";
    const std::string question = "Delete Printing/Margins and everything below it (3 keys)? [y/N] ";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string answer;  // on the standard input
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"declined", {}, "n\n", 2, listing + question + "vemra-config: nothing deleted\n"},
        {"no answer", {}, "", 2, listing + question + "\nvemra-config: nothing deleted\n"},
        {"confirmed", {}, "yes\n", 0, listing + question},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.input = c.answer;
        std::vector<std::string> command = {"reset", "Printing/Margins"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        ToolRun result = run(command, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(run({"query", "-q", "Printing/Margins"}).status, c.status == 0 ? 1 : 0);
    }
    EXPECT_EQ(run({"reset", "Printing/Margins", "--yes"}).status, 1);
    // --yes asks nothing; without KEY the whole section goes, in one batch.
    ToolRun result = run({"--section", "shared", "reset", "--yes"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("removed Server\nremoved Server/Host\n", 0), 0u) << result.out;
    EXPECT_EQ(succeed({"--section", "shared", "tree"}), "");
}

// The file each key lives in, as the library chooses it: further files hold the keys below
// their name.
TEST_F(EditAndReset, ShowOriginNamesTheFileOfEachKey) {
    const std::string personal = sandbox.file("Personal.xml");
    const std::string printing = sandbox.file("Personal.Printing.xml");
    EXPECT_EQ(succeed({"get", "--show-origin", "General/Language"}), personal + "\tde-DE\n");
    EXPECT_EQ(succeed({"get", "--show-origin", "Printing/Margins/Top"}), printing + "\t20\n");
    EXPECT_EQ(succeed({"list", "--show-origin"}),
              personal + "\tGeneral\tnone\n" + personal + "\tEditor\tnone\n" + personal +
                  "\tWindow\tnone\n" + printing + "\tPrinting\tnone\n");
    EXPECT_EQ(succeed({"list", "-r", "--show-origin", "Printing/Margins"}),
              printing + "\tPrinting/Margins/Top=20\n" + printing + "\tPrinting/Margins/Left=15\n");
    nlohmann::json json =
        nlohmann::json::parse(succeed({"get", "--show-origin", "--json", "Printing/Duplex"}));
    EXPECT_EQ(json["file"], printing);
}

}  // namespace
