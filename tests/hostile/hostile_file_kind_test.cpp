// Hostile file kinds: a configuration file name or a lock file name that is a directory, a
// fifo, a link (dangling, to a device, to a fifo, to a file outside, hard), an entry whose
// status cannot be read, and a file of fifty megabytes. Whatever could hang or grow without
// bound runs in a watched child process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/hostile_calls.h"

namespace {

using namespace vemra_test::hostile;

// The figure is a high-water mark: it never falls while the process lives, so a later reading
// covers everything done before it. On Linux the unit is kilobytes, which is why the test divides
// by 1024 before it prints megabytes.
long peakRssOfThisProcessKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---------------------------------------------------------------------------------------
// Configuration files

TEST(HostileFileInput, ConfigurationFileNameThatIsNotARegularFileFailsCleanly) {
    // The lambdas in the table below hold this helper by reference, so it has to stay in scope for
    // as long as the cases are used.
    auto file = [](const Sandbox& sandbox) { return sandbox.file(personalFile); };
    const std::vector<EntryCase> cases = {
        {"a directory", [&](const Sandbox& s) { fs::create_directory(file(s)); },
         [&](const Sandbox& s) { return fs::is_directory(file(s)) && fs::is_empty(file(s)); }},
        {"a fifo", [&](const Sandbox& s) { ASSERT_EQ(mkfifo(file(s).c_str(), 0644), 0); },
         [&](const Sandbox& s) { return fs::is_fifo(fs::symlink_status(file(s))); }},
        {"a dangling link",
         [&](const Sandbox& s) { fs::create_symlink(s.file("nowhere/Personal.xml"), file(s)); },
         [&](const Sandbox& s) {
             // symlink_status looks at the link itself; a status that follows links would never
             // say "symlink". The second half checks that no call made the missing directory in
             // order to reach the link's target.
             return fs::is_symlink(fs::symlink_status(file(s))) && !fs::exists(s.file("nowhere"));
         }},
        {"a link to /dev/zero", [&](const Sandbox& s) { fs::create_symlink("/dev/zero", file(s)); },
         [&](const Sandbox& s) { return fs::read_symlink(file(s)) == "/dev/zero"; }},
        {"a link to a fifo",
         [&](const Sandbox& s) {
             // The link target "pipe" is relative, so it resolves against the directory that holds
             // the link, which is the sandbox itself. The scan at the end of the test allows this
             // extra name for that reason.
             ASSERT_EQ(mkfifo(s.file("pipe").c_str(), 0644), 0);
             fs::create_symlink("pipe", file(s));
         },
         [&](const Sandbox& s) { return fs::is_fifo(fs::status(file(s))); }},
    };
    // Each case gets a fresh sandbox, so an entry or a lock file left by one case cannot influence
    // the next.
    for (const EntryCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        test.make(sandbox);
        // Opening a fifo that has no writer can block for good, and reading /dev/zero never
        // reaches an end. The calls therefore run in the child, while the entry is planted and
        // checked here in the parent.
        const ChildRun run = runWatched(
            [&] {
                // Making the module has to succeed although its file is unusable: the trouble may
                // show only in the calls that need the file.
                ConfigModuleHandle module = nullptr;
                const ConfigStatus created =
                    table().create(sandbox.path().c_str(), nullptr, &module);
                EXPECT_EQ(statusName(created), statusName(CFG_OK)) << "create";
                // The expectation above does not stop the lambda, so this return keeps the calls
                // below from running without a module.
                if (created != CFG_OK) {
                    return;
                }
                // Either failure will do, because the kind of entry decides whether the file
                // counts as absent or as broken. CFG_OK or any other status is reported together
                // with the name of the call.
                auto expectCleanFailure = [&](ConfigStatus status, const char* call) {
                    if (status != CFG_NOT_FOUND && status != CFG_FAILED) {
                        ADD_FAILURE() << std::string(call) + " gave " + statusName(status) +
                                             ", expected a failure";
                    }
                };
                expectCleanFailure(readText(module, "Printing/Margins/Top", nullptr), "getValue");
                int32_t flags = 0;
                expectCleanFailure(query(module, "Printing/Margins/Top", &flags), "queryKey");
                expectCleanFailure(walkFrom(module, "Printing").opened, "openChildren");
                // The write and the deletion are the calls that could replace or remove the
                // planted entry; the check after the run looks for exactly that.
                expectCleanFailure(setInteger(module, "Printing/Margins/Top", 1), "setValue");
                expectCleanFailure(deleteKey(module, "Printing"), "deleteKey");
                table().destroy(module);
            },
            30);
        expectCleanRun(run, test.name);
        // Parent and child share the file system, not memory, so the state on disk is what tells
        // the parent whether the child's calls left the entry alone.
        EXPECT_TRUE(test.intact(sandbox)) << "the entry was changed";
        // A temporary file left behind by a failed write would show up here: the entry, its lock
        // file and the fifo of the last case are the whole list of permitted names.
        for (const auto& entry : fs::directory_iterator(sandbox.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == personalFile || name == personalFile + ".lock" || name == "pipe")
                << "unexpected entry " << name;
        }
    }
}

// Anyone who may write to a shared directory can plant an entry whose status nobody can
// read, such as a link to itself; that must not stop every module from being made there.
TEST(HostileFileInput, EntryWhoseStatusCannotBeReadDoesNotStopModuleCreation) {
    // "junk" has nothing in common with a configuration file name, while "Personal.Loop.xml" has
    // the form of one, so the second name also tests what happens when the entry is taken up.
    for (const char* name : {"junk", "Personal.Loop.xml"}) {
        SCOPED_TRACE(name);
        Sandbox sandbox;
        sandbox.copyFixture("values-Personal.Printing.xml", personalFile);
        // The link's target is its own name. Following it leads back to the link until the system
        // gives up with an error, whereas looking at the link itself still works.
        fs::create_symlink(name, sandbox.file(name));
        ConfigModuleHandle module = nullptr;
        // Cleared first, so that the report printed when creation fails comes from this creation
        // and not from an earlier test.
        ReportLog::clear();
        const ConfigStatus created =
            table().create(sandbox.path().c_str(), ReportLog::report, &module);
        // An assertion and not an expectation, because everything below needs the handle.
        ASSERT_EQ(statusName(created), "CFG_OK")
            << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
        std::string value;
        // The good file beside the looping entry must read normally: 20 is the value the fixture
        // holds for this key.
        EXPECT_EQ(statusName(readText(module, "Printing/Margins/Top", &value)), "CFG_OK");
        EXPECT_EQ(value, "20");
        // The conversion to std::string makes this a comparison of text; two plain character
        // pointers would be compared by address.
        if (std::string(name) == "Personal.Loop.xml") {
            // The looping entry is indexed, and using it fails on its own.
            const ConfigStatus looped = readText(module, "Loop/Top", nullptr);
            EXPECT_TRUE(looped == CFG_NOT_FOUND || looped == CFG_FAILED) << statusName(looped);
        }
        table().destroy(module);
    }
}

// About 50 MB: 1,000 groups of 500 keys, each holding a value of some 80 bytes.
std::string largeFile(int groups, int keysPerGroup) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n";
    // For 1,000 groups of 500 keys this reserves 1000 * 500 * 104 + 1024 = 52,001,024 bytes in one
    // step, so the text is not copied again and again while it grows. The cast makes the
    // multiplication run in size_t instead of int.
    text.reserve(static_cast<size_t>(groups) * keysPerGroup * 104 + 1024);
    char line[160];
    for (int group = 0; group < groups; ++group) {
        // The number is padded with zeros to four digits, so group 7 becomes Group0007. The test
        // builds its key paths on this fixed form, from Group0000 to Group0999.
        std::snprintf(line, sizeof line, "  <Group%04d>\n", group);
        text += line;
        for (int key = 0; key < keysPerGroup; ++key) {
            // Each value carries its own position: key 499 of group 999 starts with "value of
            // 0999/499,". A value read from the wrong place is therefore recognised.
            std::snprintf(line, sizeof line,
                          "    <Key%03d value=\"value of %04d/%03d, padded to a longer text "
                          "...................................\"/>\n",
                          key, group, key);
            text += line;
        }
        std::snprintf(line, sizeof line, "  </Group%04d>\n", group);
        text += line;
    }
    return text + "</daxo_vemrakit>\n";
}

TEST(HostileFileInput, FiftyMegabyteFileIsReadAndWrittenInBoundedMemory) {
    Sandbox sandbox;
    sandbox.write(personalFile, largeFile(1000, 500));
    const auto size = fs::file_size(sandbox.file(personalFile));
    // Guards the test's own premise: if the generator is changed to write shorter lines, the test
    // stops here instead of measuring a smaller file.
    ASSERT_GE(size, 50u * 1000 * 1000);
    // The child's figures, in memory it shares with the test: baseline, after the reads, after
    // the write.
    auto* figures = static_cast<long*>(
        mmap(nullptr, 3 * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // mmap signals failure with MAP_FAILED, which is not a null pointer. MAP_SHARED is what lets
    // the parent see the child's numbers; with a private mapping each process would keep its own
    // copy after the fork.
    ASSERT_NE(figures, MAP_FAILED);
    // A child that dies before its second reading leaves a zero there, which the check that the
    // read figure is above zero then catches.
    figures[0] = figures[1] = figures[2] = 0;
    const ChildRun run = runWatched(
        [&] {
            // Taken before the module exists, so the figure shows what the process already used
            // without it.
            figures[0] = peakRssOfThisProcessKb();
            Module module(sandbox.path());
            std::string value;
            EXPECT_EQ(statusName(readText(module.handle(), "Group0000/Key000", &value)),
                      statusName(CFG_OK))
                << "getValue of the first key";
            // rfind with position 0 tests for a prefix: it can match only at the start and does
            // not search the rest of the value.
            if (value.rfind("value of 0000/000,", 0) != 0) {
                ADD_FAILURE() << "the first key reads as '" + value + "'";
            }
            // The first and the last key lie at opposite ends of the file, so a reader that
            // stopped part of the way through would miss this one.
            EXPECT_EQ(statusName(readText(module.handle(), "Group0999/Key499", &value)),
                      statusName(CFG_OK))
                << "getValue of the last key";
            if (value.rfind("value of 0999/499,", 0) != 0) {
                ADD_FAILURE() << "the last key reads as '" + value + "'";
            }
            const Walked walked = walkFrom(module.handle(), "Group0500");
            if (walked.paths.size() != 500) {
                ADD_FAILURE() << "a group has " + std::to_string(walked.paths.size()) + " children";
            }
            figures[1] = peakRssOfThisProcessKb();
            // The write comes after the second reading, so any growth from the second figure to
            // the third belongs to the write and to the second module.
            EXPECT_EQ(statusName(setInteger(module.handle(), "Group0500/Key250", 7)),
                      statusName(CFG_OK))
                << "setValue";
            // The first module is still alive here. A second one starts from the directory, so a 7
            // read through it shows that the value reached the file.
            Module second(sandbox.path());
            if (second.getInteger("Group0500/Key250") != 7) {
                ADD_FAILURE() << "the written value does not read back from a new module";
            }
            figures[2] = peakRssOfThisProcessKb();
        },
        300, 1536);
    expectCleanRun(run, "a 50 MB file");
    // The figures are copied out first, because the mapping is gone after munmap.
    const long baseline = figures[0];
    const long read = figures[1];
    const long written = figures[2];
    munmap(figures, 3 * sizeof(long));
    std::printf(
        "[ figures  ] %.1f MB file: peak resident %ld MB after create and reads, %ld MB "
        "after a write and a second module (process baseline %ld MB)\n",
        static_cast<double>(size) / 1e6, read / 1024, written / 1024, baseline / 1024);
    testing::Test::RecordProperty("file_bytes", std::to_string(size));
    testing::Test::RecordProperty("peak_rss_kb_after_read", std::to_string(read));
    testing::Test::RecordProperty("peak_rss_kb_after_write", std::to_string(written));
    testing::Test::RecordProperty("baseline_rss_kb", std::to_string(baseline));
    EXPECT_GT(read, 0);
    // 1536 * 1024 = 1,572,864 KB, the same bound that is given to the watch in megabytes. The
    // watch samples while the child runs; this compares the peak the kernel recorded.
    EXPECT_LT(written, 1536L * 1024);
}

// ---------------------------------------------------------------------------------------
// Lock files

TEST(HostileLockFile, LockPathThatIsNotAPlainFileFailsCleanlyAndChangesNothing) {
    const std::string lockFile = personalFile + ".lock";
    const std::vector<EntryCase> cases = {
        {"a link to a file outside",
         [&](const Sandbox& s) {
             // The check of this case has nothing to do: the bait lies in "outside", and that
             // whole tree is compared before and after for every case.
             fs::create_symlink(s.file("outside/bait"), s.file("config/" + lockFile));
         },
         [](const Sandbox&) { return true; }},
        {"a dangling link to outside",
         [&](const Sandbox& s) {
             fs::create_symlink(s.file("outside/created"), s.file("config/" + lockFile));
         },
         [](const Sandbox& s) {
             // symlink_status also notices a link left at this path. Opening the lock file with
             // permission to create it would follow the dangling link and make the file outside.
             return !fs::exists(fs::symlink_status(s.file("outside/created")));
         }},
        {"a directory",
         [&](const Sandbox& s) { fs::create_directory(s.file("config/" + lockFile)); },
         [&](const Sandbox& s) {
             return fs::is_directory(s.file("config/" + lockFile)) &&
                    fs::is_empty(s.file("config/" + lockFile));
         }},
        {"a fifo",
         [&](const Sandbox& s) {
             ASSERT_EQ(mkfifo(s.file("config/" + lockFile).c_str(), 0644), 0);
         },
         [&](const Sandbox& s) {
             return fs::is_fifo(fs::symlink_status(s.file("config/" + lockFile)));
         }},
    };
    for (const EntryCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        fs::create_directories(sandbox.file("config"));
        fs::create_directories(sandbox.file("outside"));
        sandbox.write("outside/bait", "bait, not a lock file\n");
        sandbox.copyFixture("values-Personal.Printing.xml", "config/" + personalFile);
        // The entry is planted once both directories exist and before the states are recorded, so
        // the planting itself does not count as a change.
        test.make(sandbox);
        const auto outsideBefore = treeState(sandbox.file("outside"));
        const FileState configBefore = fileState(sandbox.file("config/" + personalFile));
        const ChildRun run = runWatched(
            [&] {
                Module module(sandbox.file("config"));
                // Cleared after the module is made, so the count below covers the three calls and
                // nothing from the creation.
                ReportLog::clear();
                // Reading fails as well, although the configuration file is in order: a lock that
                // cannot be taken stops reads just as it stops writes.
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Margins/Top", nullptr)),
                          statusName(CFG_FAILED))
                    << "getValue";
                EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                          statusName(CFG_FAILED))
                    << "setValue";
                EXPECT_EQ(statusName(deleteKey(module.handle(), "Printing/Margins")),
                          statusName(CFG_FAILED))
                    << "deleteKey";
                // Three failing calls must give three reports, so a call that fails silently and
                // one that reports twice are both noticed.
                if (ReportLog::messages().size() != 3) {
                    ADD_FAILURE() << "expected one report per failed call, got " +
                                         std::to_string(ReportLog::messages().size());
                }
            },
            30);
        expectCleanRun(run, test.name);
        EXPECT_TRUE(test.intact(sandbox)) << "the lock path was changed";
        EXPECT_TRUE(treeState(sandbox.file("outside")) == outsideBefore)
            << "what the lock path points to was changed";
        EXPECT_TRUE(fileState(sandbox.file("config/" + personalFile)) == configBefore)
            << "the configuration file was changed";
    }
}

TEST(HostileLockFile, HardLinkedLockFileIsLockedButNeverWritten) {
    Sandbox sandbox;
    fs::create_directories(sandbox.file("config"));
    sandbox.write("bait", "someone else's file\n");
    sandbox.copyFixture("values-Personal.Printing.xml", "config/" + personalFile);
    // A hard link is a regular file like any other and shares its content and times with "bait".
    // Writing or truncating the lock file would therefore change the bait.
    ASSERT_EQ(link(sandbox.file("bait").c_str(), sandbox.file("config/Personal.xml.lock").c_str()),
              0);
    const FileState before = fileState(sandbox.file("bait"));
    {
        // The inner block ends the module before the bait is compared, so whatever is done to the
        // lock file on closing is covered too.
        Module module(sandbox.file("config"));
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 21)), "CFG_OK");
        // Together with the read and the write above, the deletion covers three kinds of call that
        // may take the lock.
        EXPECT_EQ(statusName(deleteKey(module.handle(), "Printing/Duplex")), "CFG_OK");
    }
    EXPECT_TRUE(fileState(sandbox.file("bait")) == before) << "the linked file was changed";
}

}  // namespace
