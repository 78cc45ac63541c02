// What the tool brings besides itself: bash, fish and zsh completion that asks the tool for key
// paths, and the manual page made from its help, both installed where Debian looks for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/sandbox.h"
#include "harness/tool_fixture.h"
#include "harness/tool_run.h"

namespace {

using vemra_test::Sandbox;

class ToolCompletion : public vemra_test::ToolOnExampleCopy {
  protected:
    // The words bash offers for the last of `words` (the first word is the tool), one a line.
    std::string complete(const std::vector<std::string>& words) {
        std::string script = "source '" VEMRA_TEST_COMPLETION "'; COMP_WORDS=(";
        for (const std::string& word : words) {
            script += "'" + word + "' ";
        }
        script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                  "; _vemra_config; printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::string out = runShell(script);
        return out == "\n" ? "" : out;
    }

    std::string runShell(const std::string& script) {
        Sandbox output;
        const std::string command =
            "bash -c \"$0\" > '" + output.file("out") + "' 2> '" + output.file("err") + "'";
        vemra_test::ChildProcess shell([&] {
            execl("/bin/sh", "sh", "-c", command.c_str(), script.c_str(), nullptr);
            return 126;
        });
        EXPECT_EQ(shell.wait(), 0);
        EXPECT_EQ(output.read("err"), "");
        return output.read("out");
    }
};

TEST_F(ToolCompletion, OffersCommandsOptionsSectionsAndKeys) {
    const std::string tool = vemra_test::toolPath();
    const std::string dir = sandbox.path();
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {{tool, "l"}, "list\nload\n"},
        {{tool, "--dir", dir, "t"}, "tree\n"},
        {{tool, "--sec"}, "--section\n"},
        {{tool, "--section", ""}, "personal\nshared\nboth\n"},
        {{tool, "list", "--r"}, "--recursive\n"},
        {{tool, "query", "-"},
         "--dir\n--section\n--library\n--verbose\n--version\n--help\n-q\n--quiet\n"},
        // A key with keys below it comes with its "/", for the next level to follow.
        {{tool, "--dir", dir, "get", ""}, "General/\nEditor/\nWindow/\nPrinting/\n"},
        {{tool, "--dir", dir, "get", "W"}, "Window/\n"},
        {{tool, "--dir", dir, "get", "Printing/"},
         "Printing/Margins/\nPrinting/Duplex\nPrinting/Paper\\ size\n"},
        {{tool, "--dir", dir, "get", "Printing/Margins/T"}, "Printing/Margins/Top\n"},
        {{tool, "--dir", dir, "--section", "shared", "tree", "S"}, "Server/\n"},
        // A word with an escaped space, or in quotes, goes on where it stands.
        {{tool, "--dir", dir, "get", "Printing/Paper\\ s"}, "Printing/Paper\\ size\n"},
        {{tool, "--dir", dir, "get", "\"Printing/Paper s"}, "Printing/Paper\\ size\n"},
        // --dir=X, which bash splits into "--dir", "=", "X".
        {{tool, "--dir", "=", dir, "list", "Win"}, "Window/\n"},
        {{tool, "--dir=" + dir, "list", "Win"}, "Window/\n"},
        {{tool, "--section", "=", "sh"}, "shared\n"},
        {{tool, "help", "e"}, "edit\n"},
        {{tool, "--dir", dir, "reset", "Ed"}, "Editor/\n"},
        {{tool, "--dir", dir, "set", "General/Language", ""}, ""},
        // A wrong directory offers nothing, and prints nothing into the user's line.
        {{tool, "--dir", sandbox.file("missing"), "get", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back() + " after " + c.words[c.words.size() - 2]);
        EXPECT_EQ(complete(c.words), c.offered);
    }
}

// fish asks the tool for key paths the same way; it unescapes what the user typed itself.
TEST_F(ToolCompletion, FishOffersCommandsSectionsAndKeys) {
    if (std::system("fish --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "fish is not installed";
    }
    const std::string dir = sandbox.path();
    struct Case {
        std::string line;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {"vemra-config l", "list\nload\n"},
        {"vemra-config --dir " + dir + " get ", "Editor/\nGeneral/\nPrinting/\nWindow/\n"},
        {"vemra-config --dir " + dir + " get Printing/",
         "Printing/Duplex\nPrinting/Margins/\nPrinting/Paper size\n"},
        {"vemra-config --dir=" + dir + " get Printing/Paper\\ s", "Printing/Paper size\n"},
        {"vemra-config --dir " + dir + " set General/Language ", ""},
        {"vemra-config help ed", "edit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string script = "function vemra-config; '" + vemra_test::toolPath() +
                                   "' $argv; end; source '" VEMRA_TEST_FISH_COMPLETION
                                   "'; complete -C '" +
                                   c.line + "' | string replace -r '\\t.*' ''; true";
        Sandbox output;
        vemra_test::ChildProcess shell([&] {
            const int out = open(output.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
            dup2(out, STDOUT_FILENO);
            execlp("fish", "fish", "--no-config", "-c", script.c_str(), nullptr);
            return 126;
        });
        EXPECT_EQ(shell.wait(), 0);
        EXPECT_EQ(output.read("out"), c.offered);
    }
}

// zsh asks the tool for key paths the same way; its helper gives the candidates unquoted, as
// compadd quotes them, for the words as typed.
TEST_F(ToolCompletion, ZshOffersCommandsSectionsAndKeys) {
    if (std::system("zsh --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "zsh is not installed";
    }
    const std::string tool = vemra_test::toolPath();
    const std::string dir = sandbox.path();
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {{tool, "l"}, "list\nload\n"},
        {{tool, "--dir", dir, "get", ""}, "General/\nEditor/\nWindow/\nPrinting/\n"},
        {{tool, "--dir", dir, "get", "Printing/"},
         "Printing/Margins/\nPrinting/Duplex\nPrinting/Paper size\n"},
        {{tool, "--dir", dir, "get", "Printing/Margins/T"}, "Printing/Margins/Top\n"},
        {{tool, "--dir=" + dir, "get", "Printing/Paper\\ s"}, "Printing/Paper size\n"},
        {{tool, "--dir", dir, "get", "\"Printing/Paper s"}, "Printing/Paper size\n"},
        {{tool, "--dir", dir, "--section", "shared", "tree", "S"}, "Server/\n"},
        {{tool, "--dir", dir, "set", "General/Language", ""}, ""},
        {{tool, "--dir", sandbox.file("missing"), "get", ""}, ""},
        {{tool, "help", "ed"}, "edit\n"},
        {{tool, "--section", ""}, "personal\nshared\nboth\n"},
        {{tool, "--section=sh"}, "shared\n"},
        {{tool, "list", "--r"}, "--recursive\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back() + " after " + c.words[c.words.size() - 2]);
        std::vector<const char*> argv = {"zsh", "-f", "-c",
                                         "source '" VEMRA_TEST_ZSH_COMPLETION
                                         "' && "
                                         "_vemra_config_candidates \"$@\"; "
                                         "print -rC1 -- $reply",
                                         "zsh"};
        for (const std::string& word : c.words) {
            argv.push_back(word.c_str());
        }
        argv.push_back(nullptr);
        Sandbox output;
        vemra_test::ChildProcess shell([&] {
            const int out = open(output.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
            const int err = open(output.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execvp("zsh", const_cast<char* const*>(argv.data()));
            return 126;
        });
        EXPECT_EQ(shell.wait(), 0);
        EXPECT_EQ(output.read("err"), "");
        EXPECT_EQ(output.read("out"), c.offered);
    }
}

// Installed into a prefix, the manual page holds each command's help and the completions sit
// where Debian's bash-completion, fish and zsh load them by the command's name.
TEST(ToolInstall, ManualPageAndCompletionGoWhereDebianLooks) {
    Sandbox prefix;
    vemra_test::ChildProcess install([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("cmake", "cmake", "--install", VEMRA_TEST_BUILD_DIRECTORY, "--prefix",
               prefix.path().c_str(), nullptr);
        return 126;
    });
    ASSERT_EQ(install.wait(), 0);
    const std::string page = vemra_test::readFile(prefix.file("share/man/man1/vemra-config.1"));
    EXPECT_NE(page.find(".TH VEMRA-CONFIG \"1\""), std::string::npos) << page.substr(0, 300);
    for (const char* command : {"init", "get", "set", "delete", "reset", "query", "list", "tree",
                                "dump", "load", "edit", "watch", "help"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(page.find(std::string(".SS ") + command + "\n"), std::string::npos);
        EXPECT_NE(page.find(std::string("Usage: vemra-config ") + command), std::string::npos);
    }
    // Each exit status is an item of its section; each example a paragraph of its own.
    for (const char* part : {".SH \"EXIT STATUS\"\n.TP\n.B 0\nsuccess\n.TP\n.B 1\n",
                             "\n.TP\n.B 2\n", "\n.TP\n.B 3\n", ".SH \"SEE ALSO\"\n",
                             ".SH EXAMPLES\n.PP\n.nf\nvemra-config --dir ~/.config/app init\n.fi\n"
                             ".PP\n.nf\nvemra-config --dir ~/.config/app get "}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(vemra_test::readFile(prefix.file("share/bash-completion/completions/vemra-config")),
              vemra_test::readFile(VEMRA_TEST_COMPLETION));
    EXPECT_EQ(
        vemra_test::readFile(prefix.file("share/fish/vendor_completions.d/vemra-config.fish")),
        vemra_test::readFile(VEMRA_TEST_FISH_COMPLETION));
    EXPECT_EQ(vemra_test::readFile(prefix.file("share/zsh/vendor-completions/_vemra-config")),
              vemra_test::readFile(VEMRA_TEST_ZSH_COMPLETION));
    // The installed tool finds the installed library.
    const std::string installed = prefix.file("bin/vemra-config");
    vemra_test::ChildProcess run([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(installed.c_str(), installed.c_str(), "--version", nullptr);
        return 126;
    });
    EXPECT_EQ(run.wait(), 0);
}

}  // namespace
