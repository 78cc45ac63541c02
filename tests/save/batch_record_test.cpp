// Records of a batch lie in directories others may write: only a record that a writer of its
// file could have made is ever read through or completed (its owner's, a group member's where
// the group may write the file). One that another user planted, one others may write, a link
// and a file with a second name are neither read nor written through, in a world-writable
// sticky directory as in the system's temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/batch_record.h"
#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;
// The other user's own group, which it is a member of.
constexpr gid_t otherGroup = 65534;

std::string fileWithRound(int round) {
    return vemra_test::configText("<Main><Round value=\"" + std::to_string(round) + "\"/></Main>");
}

// A record beside Personal.xml that commits a batch of that file alone, holding round 666.
void writeCommittedRecord(const std::string& file) {
    Pellux::Util::writeBatchRecord(file, {Pellux::Util::newBatchIdentity(),
                                          "Personal.xml",
                                          {"Personal.xml"},
                                          fileWithRound(666),
                                          "\n"});
}

struct Placement {
    const char* name;
    // Makes the record beside `file` (in `directory`) in its way.
    std::function<void(const std::string& directory, const std::string& file)> place;
    // True when the record is one the module's user or the file's owner made: it is read
    // through, and the next writer completes it.
    bool believed;
    // Whether Personal.xml belongs to the other user.
    bool othersFile = false;
};

TEST(BatchRecord, OnlyARecordItsFilesWriterCouldHaveMadeIsBelieved) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's record needs root";
    }
    const std::string record = "Personal.xml.batch";
    const Placement placements[] = {
        {"the module's own record",
         [](const std::string&, const std::string& file) { writeCommittedRecord(file); }, true},
        {"the record of the file's owner, another user",
         [&](const std::string& directory, const std::string& file) {
             writeCommittedRecord(file);
             ASSERT_EQ(chown((directory + "/" + record).c_str(), otherUser, otherUser), 0);
         },
         true, true},
        {"the record of a member of the file's group, which may write it",
         [&](const std::string& directory, const std::string& file) {
             ASSERT_EQ(chown(file.c_str(), 0, otherGroup), 0);
             ASSERT_EQ(chmod(file.c_str(), 0664), 0);
             writeCommittedRecord(file);
             ASSERT_EQ(chown((directory + "/" + record).c_str(), otherUser, otherUser), 0);
         },
         true},
        {"the record of a member of the file's group, which may not write it",
         [&](const std::string& directory, const std::string& file) {
             ASSERT_EQ(chown(file.c_str(), 0, otherGroup), 0);
             ASSERT_EQ(chmod(file.c_str(), 0644), 0);
             writeCommittedRecord(file);
             ASSERT_EQ(chown((directory + "/" + record).c_str(), otherUser, otherUser), 0);
         },
         false},
        {"the record of anyone beside a file anyone may write",
         [&](const std::string& directory, const std::string& file) {
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
             writeCommittedRecord(file);
             ASSERT_EQ(chown((directory + "/" + record).c_str(), otherUser, otherUser), 0);
         },
         true},
        {"planted by another user",
         [&](const std::string& directory, const std::string& file) {
             writeCommittedRecord(file);
             ASSERT_EQ(chown((directory + "/" + record).c_str(), otherUser, otherUser), 0);
         },
         false},
        {"writable by others",
         [&](const std::string& directory, const std::string& file) {
             writeCommittedRecord(file);
             ASSERT_EQ(chmod((directory + "/" + record).c_str(), 0666), 0);
         },
         false},
        {"writable by its group",
         [&](const std::string& directory, const std::string& file) {
             writeCommittedRecord(file);
             ASSERT_EQ(chmod((directory + "/" + record).c_str(), 0620), 0);
         },
         false},
        {"a link to a record of the module's user",
         [&](const std::string& directory, const std::string&) {
             writeCommittedRecord(directory + "/Elsewhere.xml");
             ASSERT_EQ(rename((directory + "/Elsewhere.xml.batch").c_str(),
                              (directory + "/kept.batch").c_str()),
                       0);
             ASSERT_EQ(symlink("kept.batch", (directory + "/" + record).c_str()), 0);
         },
         false},
        {"a second name of a record of the module's user",
         [&](const std::string& directory, const std::string&) {
             writeCommittedRecord(directory + "/Elsewhere.xml");
             ASSERT_EQ(link((directory + "/Elsewhere.xml.batch").c_str(),
                            (directory + "/" + record).c_str()),
                       0);
         },
         false},
    };
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.name);
        Sandbox sandbox;
        ASSERT_EQ(chmod(sandbox.path().c_str(), 01777), 0);
        sandbox.write("Personal.xml", fileWithRound(1));
        if (placement.othersFile) {
            ASSERT_EQ(chown(sandbox.file("Personal.xml").c_str(), otherUser, otherUser), 0);
        }
        placement.place(sandbox.path(), sandbox.file("Personal.xml"));
        ASSERT_FALSE(HasFailure());
        const int expected = placement.believed ? 666 : 1;
        {
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getInteger("Main/Round"), expected) << "read";
        }
        {
            Module writer(sandbox.path());
            ASSERT_EQ(writer.setInteger("Main/Other", 5), CFG_OK);
        }
        Module after(sandbox.path());
        EXPECT_EQ(after.getInteger("Main/Round"), expected) << "after the next write";
        EXPECT_EQ(after.getInteger("Main/Other"), 5);
        // A believed record is done with; any other is not the writer's to remove.
        EXPECT_EQ(sandbox.exists(record), !placement.believed);
    }
}

// Torn and altered records are no records: a batch that left one never took effect.
TEST(BatchRecord, ARecordThatIsNotWholeIsNotBelieved) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", fileWithRound(1));
    writeCommittedRecord(sandbox.file("Personal.xml"));
    const std::string whole = sandbox.read("Personal.xml.batch");
    struct Damage {
        const char* name;
        std::string bytes;
    };
    std::string altered = whole;
    altered[altered.find("666")] = '7';
    const Damage damages[] = {
        {"cut in the content", whole.substr(0, whole.find("666") + 1)},
        {"cut before its end line", whole.substr(0, whole.size() - 3)},
        {"a byte of the content altered", altered},
        {"empty", ""},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        sandbox.write("Personal.xml.batch", damage.bytes);
        ASSERT_EQ(chmod(sandbox.file("Personal.xml.batch").c_str(), 0600), 0);
        Module reader(sandbox.path());
        EXPECT_EQ(reader.getInteger("Main/Round"), 1);
    }
    sandbox.write("Personal.xml.batch", whole);
    ASSERT_EQ(chmod(sandbox.file("Personal.xml.batch").c_str(), 0600), 0);
    Module reader(sandbox.path());
    EXPECT_EQ(reader.getInteger("Main/Round"), 666) << "the whole record";
}

}  // namespace
