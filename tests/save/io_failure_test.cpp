// System calls on a configuration file or its lock file that fail, made to fail by strace's
// fault injection in a host process: a stale handle (a file replaced on a network file
// system) is looked up again, and any other failure is reported as a failure, never as a
// missing key or file, so that a host never falls back on a default because of it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;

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
std::vector<std::string> tracedHostEnvironment() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":detect_leaks=0"};
}

// Marks in a trace where the fault host's call begins.
const char callMarker[] = "/vemra-fault-host-call";

// strace with `options`, then its path filter for the calls on a sandbox's configuration
// file: by path, by descriptor, or by name relative to a descriptor of the directory. The
// filter decides which calls strace counts for an injection's `when`.
std::vector<std::string> strace(const Sandbox& sandbox, std::vector<std::string> options) {
    std::vector<std::string> argv = {"strace"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& path : {sandbox.file(configName), sandbox.file(lockName),
                                    sandbox.path(), std::string(callMarker)}) {
        argv.insert(argv.end(), {"-P", path});
    }
    return argv;
}

// `argv` followed by the fault host's command line for one call.
std::vector<std::string> withHost(std::vector<std::string> argv, const Sandbox& sandbox,
                                  const std::string& operation, const std::string& key,
                                  const std::string& value) {
    argv.insert(argv.end(), {VEMRA_FAULT_HOST, sandbox.path(), operation, "0", key});
    if (!value.empty()) {
        argv.push_back(value);
    }
    return argv;
}

// Runs the fault host for one call under strace, with `syscall` failing with `error` at the
// calls on the sandbox's files that `when` selects (strace's syntax: "2" the second, "2+" the
// second and every later one), counted as `callsOn` counts them.
HostRun runHost(const Sandbox& sandbox, const std::string& operation, const std::string& key,
                const std::string& syscall, const std::string& error, const std::string& when,
                const std::string& value = "") {
    vemra_test::ProgramOutput host(
        withHost(strace(sandbox, {"-f", "-qq", "-o", "/dev/null", "-e",
                                  "inject=" + syscall + ":error=" + error + ":when=" + when}),
                 sandbox, operation, key, value),
        tracedHostEnvironment(), true);
    HostRun run;
    for (std::string text; (text = host.nextLine()) != "(end)";) {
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
    run.ran = host.wait() == 0;
    return run;
}

// One system call that the host's call makes on a file, with the number strace gives it for
// an injection into `syscall`.
struct FileCall {
    std::string syscall;
    int ordinal;
    std::string line;
};

// The calls of `syscalls` that one call of the fault host (not the module's creation) makes
// on the sandbox's file `name`, whether it names the file by its path, by a descriptor of it
// or relative to a descriptor of the directory, in the order they are made.
std::vector<FileCall> callsOn(const Sandbox& sandbox, const std::string& operation,
                              const std::string& key, const std::string& name,
                              const std::vector<std::string>& syscalls) {
    const std::string trace = sandbox.file("calls.trace");
    std::string list = "access";
    for (const std::string& syscall : syscalls) {
        list += "," + syscall;
    }
    std::vector<FileCall> found;
    if (ChildProcess::program(
            withHost(strace(sandbox, {"-qq", "-y", "-o", trace, "-e", "trace=" + list}), sandbox,
                     operation, key, "16"),
            tracedHostEnvironment())
            .wait() != 0) {
        ADD_FAILURE() << "the traced host failed";
        return found;
    }
    const std::string path = sandbox.file(name);
    const std::string byName = sandbox.path() + ">, \"" + name + "\"";
    std::map<std::string, int> counts;
    bool called = false;
    std::istringstream lines(vemra_test::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find('(');
        if (open == std::string::npos || open == 0) {
            continue;
        }
        const std::string syscall = line.substr(0, open);
        if (syscall == "access") {
            called = called || line.find(callMarker) != std::string::npos;
            continue;
        }
        const int ordinal = ++counts[syscall];
        // Only the arguments: a result may name the file too.
        const std::string arguments = line.substr(0, line.rfind(" = "));
        if (called && (arguments.find("\"" + path + "\"") != std::string::npos ||
                       arguments.find("<" + path + ">") != std::string::npos ||
                       arguments.find(byName) != std::string::npos)) {
            found.push_back({syscall, ordinal, line});
        }
    }
    return found;
}

bool straceWorks() {
    return ChildProcess::program({"strace", "-f", "-qq", "-o", "/dev/null", "true"}).wait() == 0;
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

// Every status, open and read of the configuration file that the call makes, and every open
// of its lock file, goes stale once.
TEST_F(IoFailure, StaleHandleIsLookedUpAgain) {
    for (const Call& call : calls) {
        for (const char* file : {configName, lockName}) {
            Sandbox sandbox;
            prepared(sandbox);
            const std::vector<FileCall> fileCalls =
                callsOn(sandbox, call.operation, call.key, file, {"newfstatat", "openat", "read"});
            EXPECT_FALSE(fileCalls.empty()) << call.operation << " made no call on " << file;
            for (const FileCall& fileCall : fileCalls) {
                SCOPED_TRACE(std::string(call.operation) + ", ESTALE at " + fileCall.line);
                Sandbox fresh;
                prepared(fresh);
                const HostRun run = runHost(fresh, call.operation, call.key, fileCall.syscall,
                                            "ESTALE", std::to_string(fileCall.ordinal), "16");
                ASSERT_TRUE(run.ran) << run.output;
                EXPECT_EQ(run.status, "CFG_OK") << run.output;
                EXPECT_EQ(run.value, call.value) << run.output;
                EXPECT_TRUE(run.reports.empty()) << run.output;
            }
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
            Sandbox traced;
            prepared(traced);
            const std::vector<FileCall> fileCalls =
                callsOn(traced, call.operation, call.key, injection.file, {injection.syscall});
            ASSERT_FALSE(fileCalls.empty()) << "the call made none";
            Sandbox sandbox;
            prepared(sandbox);
            const vemra_test::FileState before = vemra_test::fileState(sandbox.file(configName));
            // From the first such call of the operation on: later calls on the same directory
            // fail too.
            const HostRun run =
                runHost(sandbox, call.operation, call.key, injection.syscall, injection.error,
                        std::to_string(fileCalls.front().ordinal) + "+", "16");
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
    std::vector<std::string> opens;
    if (ChildProcess::program(
            withHost({"strace", "-f", "-qq", "-o", trace, "-P", target, "-e", "trace=open,openat"},
                     sandbox, operation, key, "16"),
            tracedHostEnvironment())
            .wait() != 0) {
        ADD_FAILURE() << "the traced host failed";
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
