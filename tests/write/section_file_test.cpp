// A section's own configuration file through the second table: its name (sectionFileName),
// and its creation (createSectionFile), which never touches what the name already holds and
// leaves nothing behind when the file cannot be written whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::tableV2;

TEST(SectionFileName, NamesTheFileEveryKeyOfTheSectionFallsBackTo) {
    struct Case {
        uint32_t section;
        const char* name;
    };
    const Case cases[] = {
        {0, "Personal.xml"}, {1, "Shared.xml"}, {2, nullptr}, {UINT32_MAX, nullptr}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.section);
        const char* name = tableV2().sectionFileName(test.section);
        if (test.name == nullptr) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, test.name);
        EXPECT_EQ(name, tableV2().sectionFileName(test.section)) << "not a static text";
        // A key with no further file of its first segment is written there.
        Sandbox sandbox;
        sandbox.write(name, "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n");
        Module module(sandbox.path());
        ASSERT_EQ(module.setInteger("Printing/Top", 5, test.section), CFG_OK);
        EXPECT_NE(sandbox.read(name).find("<Top value=\"5\"/>"), std::string::npos);
    }
}

TEST(CreateSectionFile, CreatesAnEmptyDocumentThatTheModuleUsesAtOnce) {
    for (const uint32_t section : {0u, 1u}) {
        SCOPED_TRACE(section);
        Sandbox sandbox;
        Module module(sandbox.path());
        const std::string name = tableV2().sectionFileName(section);
        const mode_t umaskBefore = umask(027);
        const ConfigStatus status = tableV2().createSectionFile(module.handle(), section);
        umask(umaskBefore);
        ASSERT_EQ(status, CFG_OK);
        EXPECT_EQ(sandbox.read(name),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit/>\n");
        EXPECT_EQ(vemra_test::fileState(sandbox.file(name)).mode & 0777, 0640u);
        // The module created before the file holds it now, as a module created after it does.
        ASSERT_EQ(module.setText("General/Language", "en", section), CFG_OK);
        Module reader(sandbox.path());
        EXPECT_EQ(reader.getText("General/Language", "<none>", section), "en");
    }
}

TEST(CreateSectionFile, NeverTouchesWhatTheNameHolds) {
    struct Case {
        const char* name;
        // Makes what the name holds; gives the path to compare before and after.
        void (*make)(const Sandbox& sandbox);
    };
    const Case cases[] = {
        {"a file",
         [](const Sandbox& sandbox) {
             sandbox.write("Personal.xml",
                           "<?xml version=\"1.0\"?>\n<daxo_vemrakit><A/>"
                           "</daxo_vemrakit>\n");
         }},
        {"a file that does not parse",
         [](const Sandbox& sandbox) { sandbox.write("Personal.xml", "not xml"); }},
        {"a dangling link",
         [](const Sandbox& sandbox) {
             ASSERT_EQ(symlink("nowhere.xml", sandbox.file("Personal.xml").c_str()), 0);
         }},
        {"a link to a file",
         [](const Sandbox& sandbox) {
             sandbox.write("target.xml", "target");
             ASSERT_EQ(symlink("target.xml", sandbox.file("Personal.xml").c_str()), 0);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        Module module(sandbox.path());
        ASSERT_NO_FATAL_FAILURE(test.make(sandbox));
        struct stat before;
        ASSERT_EQ(lstat(sandbox.file("Personal.xml").c_str(), &before), 0);
        const std::string bytes = sandbox.exists("target.xml") ? sandbox.read("target.xml") : "";
        ReportLog::clear();
        EXPECT_EQ(tableV2().createSectionFile(module.handle(), 0), CFG_FAILED);
        ASSERT_EQ(ReportLog::messages().size(), 1u);
        EXPECT_NE(
            ReportLog::messages()[0].find("'" + sandbox.file("Personal.xml") + "' exists already"),
            std::string::npos)
            << ReportLog::messages()[0];
        struct stat after;
        ASSERT_EQ(lstat(sandbox.file("Personal.xml").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (sandbox.exists("target.xml")) {
            EXPECT_EQ(sandbox.read("target.xml"), bytes);
        }
    }
}

TEST(CreateSectionFile, RefusedArgumentsAndAMissingDirectory) {
    Sandbox sandbox;
    const std::string directory = sandbox.file("gone");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    Module module(directory);
    EXPECT_EQ(tableV2().createSectionFile(nullptr, 0), CFG_INVALID_ARGUMENT);
    ReportLog::clear();
    EXPECT_EQ(tableV2().createSectionFile(module.handle(), 2), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(ReportLog::messages().size(), 1u);
    ASSERT_EQ(rmdir(directory.c_str()), 0);
    ReportLog::clear();
    // Not found, as every entry gives it: without a report.
    EXPECT_EQ(tableV2().createSectionFile(module.handle(), 0), CFG_NOT_FOUND);
    EXPECT_TRUE(ReportLog::messages().empty());
}

// A file that cannot be written whole (here the process may write no more than a few bytes
// to a file) would fail every later operation: it is removed again.
TEST(CreateSectionFile, FileThatCannotBeWrittenWholeIsRemoved) {
    Sandbox sandbox;
    vemra_test::table();
    const int status =
        vemra_test::ChildProcess::checking([&] {
            Module module(sandbox.path());
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit fileSize = {10, 10};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0);
            ReportLog::clear();
            EXPECT_EQ(tableV2().createSectionFile(module.handle(), 0), CFG_FAILED);
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_NE(ReportLog::messages()[0].find("cannot be written: File too large"),
                      std::string::npos)
                << ReportLog::messages()[0];
        }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(sandbox.exists("Personal.xml"));
}

}  // namespace
