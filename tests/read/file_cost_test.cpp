// What one file may cost its readers and writers: a file beyond the limits of a parse fails
// as a malformed file does, quickly, and a batch holds no file's lock while it waits for or
// parses another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Signal;

// A file whose attribute "value" of Key is declared as an enumeration of `count` names.
std::string enumerationFile(int count) {
    std::string names;
    for (int name = 0; name < count; ++name) {
        names += (name == 0 ? "n" : " | n") + std::to_string(name);
    }
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n<!ATTLIST Key value (" + names +
           ") #IMPLIED>\n]>\n<daxo_vemrakit><Key value=\"n1\"/><Number value=\"7\"/>"
           "</daxo_vemrakit>\n";
}

// A file of about `bytes` bytes whose elements all have names of their own.
std::string distinctNamesFile(size_t bytes) {
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>";
    for (int name = 0; text.size() < bytes; ++name) {
        text += "<K" + std::to_string(name) + " value=\"1\"/>\n";
    }
    return text + "<Number value=\"7\"/></daxo_vemrakit>\n";
}

// What a host sees of a directory whose Personal.xml holds `content`, and whether the file
// stayed as it was.
struct Outcome {
    int number;
    ConfigStatus set;
    std::vector<std::string> reports;
    bool unchanged;
    bool operator==(const Outcome& other) const {
        return number == other.number && set == other.set && reports == other.reports &&
               unchanged == other.unchanged;
    }
};

Outcome outcomeOf(const std::string& content) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", content);
    Module module(sandbox.path());
    ReportLog::clear();
    Outcome outcome;
    outcome.number = module.getInteger("Number");
    outcome.set = module.setInteger("Number", 8);
    outcome.reports = ReportLog::messages();
    for (std::string& report : outcome.reports) {
        const size_t at = report.find(sandbox.path());
        if (at != std::string::npos) {
            report.replace(at, sandbox.path().size(), "DIR");
        }
    }
    outcome.unchanged = sandbox.read("Personal.xml") == content;
    return outcome;
}

TEST(FileCost, FilesBeyondTheLimitsOfAParseFailAsMalformedFiles) {
    struct Case {
        const char* name;
        std::string content;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"an enumeration of 300,000 names (2.3 MB)", enumerationFile(300000), false},
        {"an enumeration of 5,000 names (40 kB)", enumerationFile(5000), true},
        {"16 MB of distinct names", distinctNamesFile(16 << 20), false},
        {"50,000 distinct names", distinctNamesFile(50000 * 16), true},
    };
    const Outcome malformed =
        outcomeOf("<?xml version=\"1.0\"?>\n<daxo_vemrakit><Number value=\"7\"/>\n");
    ASSERT_EQ(malformed.number, -999999);
    ASSERT_NE(malformed.set, CFG_OK);
    const Outcome parsed{7, CFG_OK, {}, false};
    for (const Case& fileCase : cases) {
        SCOPED_TRACE(fileCase.name);
        EXPECT_TRUE(outcomeOf(fileCase.content) == (fileCase.parses ? parsed : malformed));
    }
}

// The serialiser writes a content model with blanks around its commas: a declaration read
// within the limit that would be saved beyond it is not saved, so that a save never leaves a
// file that no longer reads.
TEST(FileCost, SaveThatWouldGrowTheDeclarationBeyondTheLimitIsRefused) {
    std::string names = "a0";
    for (int name = 1; name < 9000; ++name) {
        names += ",a" + std::to_string(name);
    }
    Sandbox sandbox;
    const std::string content = "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [<!ELEMENT x (" +
                                names + ")>]>\n<daxo_vemrakit><Top value=\"1\"/></daxo_vemrakit>\n";
    sandbox.write("Personal.xml", content);
    Module module(sandbox.path());
    ReportLog::clear();
    EXPECT_EQ(module.getInteger("Top"), 1);
    EXPECT_EQ(module.setInteger("Top", 2), CFG_FAILED);
    EXPECT_EQ(ReportLog::messages(),
              std::vector<std::string>{vemra_test::boundaryReport(
                  70, "Failed to save configuration file: " + sandbox.file("Personal.xml") +
                          ": it would not be read back")});
    EXPECT_EQ(sandbox.read("Personal.xml"), content);
    EXPECT_EQ(module.getInteger("Top"), 1);
}

// A batch over Personal.A.xml and Personal.B.xml, while another process holds B's lock past the
// time limit: the batch fails, and in all that time A's lock stays free for A's writers.
TEST(FileCost, BatchHoldsNoLockWhileItWaitsForAnotherFile) {
    Sandbox sandbox;
    sandbox.write("Personal.A.xml", vemra_test::configText("<A><Key value=\"1\"/></A>"));
    sandbox.write("Personal.B.xml", vemra_test::configText("<B><Key value=\"1\"/></B>"));
    const std::string lockOfA = sandbox.file("Personal.A.xml.lock");
    const std::string lockOfB = sandbox.file("Personal.B.xml.lock");
    {
        // Both files known, with their lock files made.
        Module module(sandbox.path());
        EXPECT_EQ(module.getInteger("A/Key"), 1);
        EXPECT_EQ(module.getInteger("B/Key"), 1);
    }
    vemra_test::ForeignLock holder(lockOfB, F_WRLCK);
    ASSERT_TRUE(holder.held());

    // Watches A's lock until told to stop: 0 when it was never seen held.
    Signal watching;
    Signal stop;
    ChildProcess watcher([&]() -> int {
        const int descriptor = open(lockOfA.c_str(), O_RDWR);
        if (descriptor < 0) {
            return 2;
        }
        watching.notify();
        bool seenHeld = false;
        while (!stop.waitFor(1)) {
            // A shared lock would be seen by a write lock's test: a reader's test sees only
            // write locks (and the writers' turnstile).
            struct flock range = {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            if (fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK) {
                seenHeld = true;
            }
        }
        return seenHeld ? 1 : 0;
    });
    ASSERT_TRUE(watching.waitFor());

    Module module(sandbox.path());
    ConfigKey first = vemra_test::makeKey("A/Key");
    ConfigKey second = vemra_test::makeKey("B/Key");
    std::vector<ConfigChange> changes(2);
    changes[0].key = first;
    changes[1].key = second;
    for (ConfigChange& change : changes) {
        change.operation = CFG_CHANGE_SET;
        change.value.type = Integer;
        change.value.integer = 2;
    }
    EXPECT_EQ(vemra_test::tableV2().applyChanges(module.handle(), changes.data(), changes.size()),
              CFG_FAILED);
    stop.notify();
    EXPECT_EQ(watcher.wait(), 0) << "1: A's lock was held while the batch waited for B's";
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(module.getInteger("A/Key"), 1);
}

}  // namespace
