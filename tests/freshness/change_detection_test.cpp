// A module's cached document must be dropped whenever its file changed, even when the change
// hides from the clock: same second, same size, modification time set back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

// Gives the file back the access and modification times of `old`.
void setTimesBack(const std::string& path, const struct stat& old) {
    // utimensat takes the access time first and the modification time second. It can't set the
    // status change time, which the call itself moves to now, so that time still differs after the
    // reset.
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The file must exist already, as O_CREAT is not given. Truncating and writing keeps its inode,
// unlike the rename below. A failed ASSERT here returns from this helper alone, and the caller
// goes on.
void writeInPlace(const std::string& path, const std::string& content) {
    const int file = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
}

// The fixture with Printing/Margins/Top holding 21 instead of 20: the same size.
std::string changedContent() {
    std::string content = vemra_test::fixture("process-Personal.xml");
    const std::string::size_type at = content.find("<Top value=\"20\"/>");
    // Both strings have 17 characters, so the size stays the same. If the fixture lacks the text,
    // find gives npos and replace throws std::out_of_range, so unchanged content never passes for
    // a change.
    content.replace(at, std::string("<Top value=\"20\"/>").size(), "<Top value=\"21\"/>");
    return content;
}

struct Rewrite {
    const char* name;
    // Changes Printing/Margins/Top of the file in `sandbox` to 21 behind the module's back.
    std::function<void(const Sandbox& sandbox)> apply;
};

const Rewrite rewrites[] = {
    {"in place, same size, times set back",
     [](const Sandbox& sandbox) {
         const std::string path = sandbox.file("Personal.xml");
         struct stat old;
         ASSERT_EQ(stat(path.c_str(), &old), 0);
         writeInPlace(path, changedContent());
         // The times were taken before the write, which moves the modification time.
         setTimesBack(path, old);
     }},
    {"another file renamed over it, same size, times set back",
     [](const Sandbox& sandbox) {
         const std::string path = sandbox.file("Personal.xml");
         struct stat old;
         ASSERT_EQ(stat(path.c_str(), &old), 0);
         sandbox.write("replacement", changedContent());
         // Set before the rename, which keeps a file's modification time: the new inode appears
         // under the old name with the old time already on it.
         setTimesBack(sandbox.file("replacement"), old);
         ASSERT_EQ(std::rename(sandbox.file("replacement").c_str(), path.c_str()), 0);
     }},
    {"a module of another process, times set back",
     [](const Sandbox& sandbox) {
         const std::string path = sandbox.file("Personal.xml");
         struct stat old;
         ASSERT_EQ(stat(path.c_str(), &old), 0);
         const int status = ChildProcess::checking([&] {
                                Module writer(sandbox.path());
                                EXPECT_EQ(writer.setInteger("Printing/Margins/Top", 21), CFG_OK);
                            }).wait(std::chrono::seconds(60));
         // A failed EXPECT in the child is recorded in that process only; its exit status is what
         // brings it here.
         EXPECT_EQ(status, 0) << "the writing process failed";
         setTimesBack(path, old);
     }},
};

TEST(ChangeDetection, ReadAfterAHiddenChangeSeesIt) {
    for (const Rewrite& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.name);
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", "Personal.xml");
        Module module(sandbox.path());
        // Makes the module read the file while it holds 20. Without this, the last read could be
        // its first and would prove nothing about a cached document.
        ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        struct stat before;
        ASSERT_EQ(stat(sandbox.file("Personal.xml").c_str(), &before), 0);
        rewrite.apply(sandbox);
        vemra_test::awaitChangesByOtherPrograms();
        // Nothing the clock or the size shows tells the change.
        struct stat after;
        ASSERT_EQ(stat(sandbox.file("Personal.xml").c_str(), &after), 0);
        // For the module of another process, this also needs the library to write the document
        // back at the fixture's length.
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
    }
}

TEST(ChangeDetection, WriteAfterAHiddenChangeKeepsIt) {
    for (const Rewrite& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.name);
        Sandbox sandbox;
        sandbox.copyFixture("process-Personal.xml", "Personal.xml");
        Module module(sandbox.path());
        ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        rewrite.apply(sandbox);
        // Saving the cached document would put 20 back.
        ASSERT_EQ(module.setInteger("Printing/Margins/Left", 16), CFG_OK);
        Module reader(sandbox.path());
        EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 21);
        EXPECT_EQ(reader.getInteger("Printing/Margins/Left"), 16);
    }
}

// Each write must start from the other module's last save. If beta saved round 7 from a document
// older than alpha's write, Alpha/Value would fall back to 6 and beta's read would fail.
TEST(ChangeDetection, AlternatingModulesLoseNoUpdate) {
    Sandbox sandbox;
    sandbox.copyFixture("process-Personal.xml", "Personal.xml");
    Module alpha(sandbox.path());
    Module beta(sandbox.path());
    // Far more writes than seconds pass: most land in the second of the one before.
    for (int round = 1; round <= 50; ++round) {
        ASSERT_EQ(alpha.setInteger("Alpha/Value", round), CFG_OK);
        ASSERT_EQ(beta.setInteger("Beta/Value", round), CFG_OK);
        ASSERT_EQ(alpha.getInteger("Beta/Value"), round);
        ASSERT_EQ(beta.getInteger("Alpha/Value"), round);
    }
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getInteger("Alpha/Value"), 50);
    EXPECT_EQ(reader.getInteger("Beta/Value"), 50);
    // A key neither module writes must survive all 100 saves.
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 20);
}

}  // namespace
