// The lock protocol as other processes and other lock holders see it: a configuration file is
// guarded by record locks on the lock file beside it, which the module never truncates and
// never reaches through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/reader_writer_lock.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::ForeignLock;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Stopwatch;
using vemra_test::table;

const char* const configName = "Personal.xml";
const char* const lockName = "Personal.xml.lock";

// What one locking operation did: its status, and for a read whether the value record is
// exactly as the host prepared it.
struct Outcome {
    ConfigStatus status;
    bool recordUntouched;
};

struct Operation {
    const char* name;
    std::function<Outcome(Module&)> run;
};

Outcome readTop(Module& module) {
    ConfigKey key = makeKey("Printing/Margins/Top", 0, Integer);
    ConfigValue record{};
    record.type = 0x5eed;
    record.integer = 4711;
    ConfigStatus status = table().getValue(module.handle(), &key, &record);
    return {status, record.type == 0x5eed && record.integer == 4711};
}

Outcome writeTop(Module& module) {
    return {module.setInteger("Printing/Margins/Top", 99), true};
}

Outcome deleteMargins(Module& module) {
    return {module.deleteKey("Printing/Margins"), true};
}

const std::vector<Operation> readOperations = {{"getValue", readTop}};
const std::vector<Operation> writeOperations = {{"setValue", writeTop},
                                                {"deleteKey", deleteMargins}};

std::vector<Operation> allOperations() {
    std::vector<Operation> all = readOperations;
    all.insert(all.end(), writeOperations.begin(), writeOperations.end());
    return all;
}

// Runs `operation` while someone else holds the lock of `configPath` and expects it to wait
// out the lock time limit, give up while the lock is still held (not wait for its holder),
// fail with the lock report and change nothing.
void expectStoppedByLock(Module& module, const Operation& operation,
                         const std::string& configPath) {
    SCOPED_TRACE(operation.name);
    // A lock another program took moves no counter of the generation page.
    vemra_test::awaitChangesByOtherPrograms();
    const vemra_test::FileState before = fileState(configPath);
    ReportLog::clear();
    Stopwatch stopwatch;
    const Outcome outcome = operation.run(module);
    EXPECT_GE(stopwatch.seconds(), 0.4);
    EXPECT_FALSE(vemra_test::otherProcessCanLock(configPath + ".lock", F_WRLCK))
        << "the call ended only once the holder let go";
    EXPECT_EQ(outcome.status, CFG_FAILED);
    EXPECT_TRUE(outcome.recordUntouched);
    EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{boundaryReport(
                                         70, "Failed to lock configuration file: " + configPath)});
    expectUnchanged(before, configPath);
}

class Locking : public testing::Test {
  protected:
    void SetUp() override {
        sandbox_.copyFixture("process-Personal.xml", configName);
        ReportLog::clear();
    }

    std::string configPath() const { return sandbox_.file(configName); }
    std::string lockPath() const { return sandbox_.file(lockName); }

    Sandbox sandbox_;
};

TEST_F(Locking, ForeignWriteLockStopsReadsAndWrites) {
    for (const Operation& operation : allOperations()) {
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", configName);
        Module module(sandbox.path());
        // A cached document must not let an operation skip the lock.
        ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        {
            ForeignLock writer(sandbox.file(lockName), F_WRLCK);
            ASSERT_TRUE(writer.held());
            expectStoppedByLock(module, operation, sandbox.file(configName));
            EXPECT_EQ(writer.release(), 0);
        }
        // Once the lock is free the same call goes through: nothing but the lock stopped it.
        EXPECT_EQ(operation.run(module).status, CFG_OK) << operation.name;
    }
}

TEST_F(Locking, ForeignSharedLockLetsReadsThroughAndStopsWrites) {
    Module module(sandbox_.path());
    ForeignLock reader(lockPath(), F_RDLCK);
    ASSERT_TRUE(reader.held());
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    EXPECT_TRUE(ReportLog::messages().empty());
    for (const Operation& operation : writeOperations) {
        expectStoppedByLock(module, operation, configPath());
    }
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    EXPECT_EQ(reader.release(), 0);
}

TEST_F(Locking, LockOfThisProcessExcludesItsModulesAndSurvivesTheirLockFiles) {
    Module module(sandbox_.path());
    {
        Pellux::Util::ExclusiveFileLock writer(configPath());
        ASSERT_TRUE(writer.lock(boost::posix_time::milliseconds(500)));
        for (const Operation& operation : allOperations()) {
            expectStoppedByLock(module, operation, configPath());
        }
        // Each of those calls opened and closed the lock file; the lock held here must still
        // keep every other holder out.
        EXPECT_FALSE(vemra_test::otherProcessCanLock(lockPath(), F_RDLCK));
    }
    {
        Pellux::Util::SharedFileLock reader(configPath());
        ASSERT_TRUE(reader.lock(boost::posix_time::milliseconds(500)));
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        for (const Operation& operation : writeOperations) {
            expectStoppedByLock(module, operation, configPath());
        }
        EXPECT_FALSE(vemra_test::otherProcessCanLock(lockPath(), F_WRLCK));
    }
    EXPECT_EQ(writeTop(module).status, CFG_OK);
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 99);
}

TEST_F(Locking, LockFileThatIsASymbolicLinkIsRefused) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    const Case cases[] = {{"link to a file of someone else", true}, {"dangling link", false}};
    for (const Case& linkCase : cases) {
        SCOPED_TRACE(linkCase.name);
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", configName);
        const std::string target = sandbox.file("target");
        if (linkCase.targetExists) {
            sandbox.write("target", "belongs to someone else\n");
        }
        ASSERT_EQ(symlink(target.c_str(), sandbox.file(lockName).c_str()), 0);
        const vemra_test::FileState targetBefore = fileState(target);
        const vemra_test::FileState configBefore = fileState(sandbox.file(configName));
        Module module(sandbox.path());
        for (const Operation& operation : allOperations()) {
            ReportLog::clear();
            const Outcome outcome = operation.run(module);
            EXPECT_EQ(outcome.status, CFG_FAILED) << operation.name;
            EXPECT_TRUE(outcome.recordUntouched) << operation.name;
            EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{boundaryReport(
                                                 70, "Too many levels of symbolic links")})
                << operation.name;
        }
        expectUnchanged(targetBefore, target);
        expectUnchanged(configBefore, sandbox.file(configName));
        struct stat link;
        ASSERT_EQ(lstat(sandbox.file(lockName).c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
    }
}

TEST_F(Locking, LockFileIsNeverTruncated) {
    // A lock file name planted as a hard link to another file: truncating it would destroy
    // that file.
    const std::string precious = sandbox_.file("precious");
    sandbox_.write("precious", "bytes that must survive\n");
    ASSERT_EQ(link(precious.c_str(), lockPath().c_str()), 0);
    Module module(sandbox_.path());
    for (const Operation& operation : allOperations()) {
        EXPECT_EQ(operation.run(module).status, CFG_OK) << operation.name;
    }
    EXPECT_EQ(sandbox_.read("precious"), "bytes that must survive\n");
    EXPECT_EQ(sandbox_.read(lockName), "bytes that must survive\n");
    EXPECT_TRUE(ReportLog::messages().empty());
}

// Another process that finds the lock file gone makes a new one and locks that: a module must
// lock the file the name leads to now, not the one it kept open.
TEST_F(Locking, LockFileRenamedAwayIsLeftForTheNewOne) {
    Module module(sandbox_.path());
    ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    ASSERT_EQ(rename(lockPath().c_str(), (lockPath() + ".old").c_str()), 0);
    {
        ForeignLock writer(lockPath(), F_WRLCK);
        ASSERT_TRUE(writer.held());
        for (const Operation& operation : writeOperations) {
            expectStoppedByLock(module, operation, configPath());
        }
        // A read that must parse needs the lock as well.
        sandbox_.write("replacement", vemra_test::fixture("process-Personal.xml") + " ");
        ASSERT_EQ(rename(sandbox_.file("replacement").c_str(), configPath().c_str()), 0);
        for (const Operation& operation : readOperations) {
            expectStoppedByLock(module, operation, configPath());
        }
        EXPECT_EQ(writer.release(), 0);
    }
    for (const Operation& operation : allOperations()) {
        EXPECT_EQ(operation.run(module).status, CFG_OK) << operation.name;
    }
}

Outcome queryTop(Module& module) {
    ConfigKey key = makeKey("Printing/Margins/Top");
    int32_t flags = 4711;
    const ConfigStatus status = table().queryKey(module.handle(), &key, &flags);
    return {status, status == CFG_OK || flags == 4711};
}

Outcome openPrinting(Module& module) {
    ConfigKey key = makeKey("Printing");
    ConfigIteratorHandle iterator = nullptr;
    const ConfigStatus status = table().openChildren(module.handle(), &key, &iterator);
    if (iterator != nullptr) {
        table().closeChildren(iterator);
    }
    return {status, status == CFG_OK || iterator == nullptr};
}

// A query or an iteration that must parse the file takes the shared lock first, so it never
// parses a file that a writer is changing; with a current cached document it needs none.
TEST_F(Locking, QueriesAndIterationsParseOnlyUnderTheSharedLock) {
    const std::vector<Operation> lockless = {{"queryKey", queryTop},
                                             {"openChildren", openPrinting}};
    Module module(sandbox_.path());
    ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    ForeignLock writer(lockPath(), F_WRLCK);
    ASSERT_TRUE(writer.held());
    for (const Operation& operation : lockless) {
        EXPECT_EQ(operation.run(module).status, CFG_OK) << operation.name;
    }
    sandbox_.write("replacement", vemra_test::fixture("process-Personal.xml") + " ");
    ASSERT_EQ(rename(sandbox_.file("replacement").c_str(), configPath().c_str()), 0);
    for (const Operation& operation : lockless) {
        expectStoppedByLock(module, operation, configPath());
    }
    EXPECT_EQ(writer.release(), 0);
    for (const Operation& operation : lockless) {
        EXPECT_EQ(operation.run(module).status, CFG_OK) << operation.name;
    }
}

}  // namespace
