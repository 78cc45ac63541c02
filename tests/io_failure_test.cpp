// System calls on a configuration file or its lock file that fail, made to fail by strace's
// fault injection in a host process: a stale handle (a file replaced on a network file
// system) is looked up again, and any other failure is reported as a failure, never as a
// missing key or file, so that a host never falls back on a default because of it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/sandbox.h"

namespace {

using vemra_test::Sandbox;

const char configName[] = "Personal.xml";
const char lockName[] = "Personal.xml.lock";

struct HostRun {
    bool ran = false;
    std::string status;
    std::string value;
    std::vector<std::string> reports;
    std::string output;
};

// LeakSanitizer cannot work in a traced process: a sanitized host leaves leak checks to the
// untraced tests.
const std::string tracedHostEnvironment = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" ";

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Runs the fault host for one call under strace, with `syscall` failing with `error` on the
// file `target` at the calls `when` selects (strace's syntax: "2" the second, "1+" every one).
HostRun runHost(const std::string& directory, const std::string& operation, const std::string& key,
                const std::string& target, const std::string& syscall, const std::string& error,
                const std::string& when, const std::string& value = "") {
    std::string command = tracedHostEnvironment + "strace -f -qq -o /dev/null -P " +
                          quoted(target) + " -e inject=" + syscall + ":error=" + error +
                          ":when=" + when + " " + quoted(VEMRA_FAULT_HOST) + " " +
                          quoted(directory) + " " + operation + " 0 " + quoted(key) +
                          (value.empty() ? "" : " " + quoted(value)) + " 2>&1";
    HostRun run;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) {
        return run;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        run.output += text + "\n";
        if (text.rfind("status ", 0) == 0) {
            run.status = text.substr(7);
        } else if (text.rfind("value ", 0) == 0) {
            run.value = text.substr(6);
        } else if (text.rfind("report ", 0) == 0) {
            run.reports.push_back(text.substr(7));
        }
    }
    const int status = pclose(output);
    run.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool straceWorks() {
    return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

struct Call {
    const char* operation;
    const char* key;
    // What a successful call prints as its value (empty: nothing).
    const char* value;
};

// A read, a query, an iteration and a write, each of which has to parse the file.
const Call calls[] = {
    {"get", "Printing/Margins/Top", "20"},
    {"query", "Printing/Margins/Top", "3"},
    {"open", "Printing", "3"},
    {"set", "Printing/Margins/Left", ""},
};

class IoFailure : public testing::Test {
  protected:
    void SetUp() override {
        if (!straceWorks()) {
            GTEST_SKIP() << "strace cannot trace here (no ptrace)";
        }
    }
    std::string prepared(Sandbox& sandbox) {
        sandbox.copyFixture("process-Personal.xml", configName);
        return sandbox.path();
    }
};

TEST_F(IoFailure, StaleHandleIsLookedUpAgain) {
    struct Injection {
        const char* file;
        const char* syscall;
        const char* when;
    };
    // On the configuration file the first status call is the directory listing's; then come
    // the status before the parse, the open, the status of the open file and the read.
    const Injection injections[] = {
        {configName, "newfstatat", "2"}, {configName, "newfstatat", "3"},
        {configName, "openat", "1"},     {configName, "read", "1"},
        {lockName, "openat", "1"},       {lockName, "openat", "2"},
    };
    for (const Call& call : calls) {
        for (const Injection& injection : injections) {
            SCOPED_TRACE(std::string(call.operation) + ", ESTALE at " + injection.syscall + " " +
                         injection.when + " on " + injection.file);
            Sandbox sandbox;
            const std::string directory = prepared(sandbox);
            const HostRun run =
                runHost(directory, call.operation, call.key, sandbox.file(injection.file),
                        injection.syscall, "ESTALE", injection.when, "16");
            ASSERT_TRUE(run.ran) << run.output;
            EXPECT_EQ(run.status, "CFG_OK") << run.output;
            EXPECT_EQ(run.value, call.value) << run.output;
            EXPECT_TRUE(run.reports.empty()) << run.output;
        }
    }
}

TEST_F(IoFailure, EveryOtherFailureIsReportedNeverNotFound) {
    struct Injection {
        const char* file;
        const char* syscall;
        const char* error;
        int number;
    };
    const Injection injections[] = {
        {configName, "openat", "ESTALE", ESTALE}, {configName, "openat", "EMFILE", EMFILE},
        {configName, "openat", "ENFILE", ENFILE}, {configName, "openat", "EACCES", EACCES},
        {configName, "openat", "ENOMEM", ENOMEM}, {configName, "read", "EIO", EIO},
        {configName, "read", "ESTALE", ESTALE},   {configName, "read", "ENOMEM", ENOMEM},
        {configName, "newfstatat", "EIO", EIO},   {lockName, "openat", "ESTALE", ESTALE},
        {lockName, "openat", "EMFILE", EMFILE},
    };
    for (const Call& call : calls) {
        for (const Injection& injection : injections) {
            SCOPED_TRACE(std::string(call.operation) + ", " + injection.error + " at each " +
                         injection.syscall + " on " + injection.file);
            Sandbox sandbox;
            const std::string directory = prepared(sandbox);
            const vemra_test::FileState before = vemra_test::fileState(sandbox.file(configName));
            // Status calls from the second on: the directory listing's stays as it is.
            const std::string from = std::string(injection.syscall) == "newfstatat" ? "2+" : "1+";
            const HostRun run =
                runHost(directory, call.operation, call.key, sandbox.file(injection.file),
                        injection.syscall, injection.error, from, "16");
            ASSERT_TRUE(run.ran) << run.output;
            EXPECT_EQ(run.status, "CFG_FAILED") << run.output;
            ASSERT_EQ(run.reports.size(), 1u) << run.output;
            EXPECT_NE(run.reports[0].find(std::strerror(injection.number)), std::string::npos)
                << run.reports[0];
            vemra_test::expectUnchanged(before, sandbox.file(configName));
        }
    }
}

// The opens of `target` by one call of the fault host, as strace shows them.
std::vector<std::string> opensByHost(const Sandbox& sandbox, const std::string& operation,
                                     const std::string& key, const std::string& target) {
    const std::string trace = sandbox.file("trace");
    const std::string command = tracedHostEnvironment + "strace -f -qq -o " + quoted(trace) +
                                " -P " + quoted(target) + " -e trace=open,openat " +
                                quoted(VEMRA_FAULT_HOST) + " " + quoted(sandbox.path()) + " " +
                                operation + " 0 " + quoted(key) + " 16 >/dev/null 2>&1";
    std::vector<std::string> opens;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the traced host failed: " << command;
        return opens;
    }
    std::istringstream lines(vemra_test::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("open") != std::string::npos) {
            opens.push_back(line);
        }
    }
    return opens;
}

// An O_CREAT open of an existing file that belongs to someone else, in a sticky directory,
// is refused under fs.protected_regular even to root: an existing lock file is opened without
// O_CREAT, and a missing one is created only where nothing is (O_EXCL).
TEST_F(IoFailure, ExistingLockFileIsNeverOpenedToCreate) {
    for (const char* operation : {"get", "set"}) {
        SCOPED_TRACE(operation);
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", configName);
        const std::vector<std::string> creating =
            opensByHost(sandbox, operation, "Printing/Margins/Top", sandbox.file(lockName));
        ASSERT_EQ(creating.size(), 2u);
        EXPECT_EQ(creating[0].find("O_CREAT"), std::string::npos) << creating[0];
        EXPECT_NE(creating[1].find("O_CREAT|O_EXCL"), std::string::npos) << creating[1];
        const std::vector<std::string> existing =
            opensByHost(sandbox, operation, "Printing/Margins/Top", sandbox.file(lockName));
        ASSERT_EQ(existing.size(), 1u);
        EXPECT_EQ(existing[0].find("O_CREAT"), std::string::npos) << existing[0];
    }
}

}  // namespace
