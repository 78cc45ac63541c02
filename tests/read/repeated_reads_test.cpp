// A module remembers what the keys it read resolved to. Reading a key again must still give
// what the file holds now: after another process changed the file, after the module's own
// writes and deletes, and for keys that share the module's memory with many others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::Sandbox;

std::string document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n" + body +
           "</daxo_vemrakit>\n";
}

// What Module::getInteger gives for a key the file lacks: the key's default.
constexpr int absent = -999999;

const std::string initial = document(
    "  <A>\n    <B value=\"1\"/>\n    <twoValuesNode name=\"Paper size\" value=\"11\"/>\n"
    "  </A>\n");

// Puts `content` in place as an editor does: a new file renamed over the old one.
void replaceFile(const Sandbox& sandbox, const std::string& content) {
    sandbox.write("incoming", content);
    ASSERT_EQ(std::rename(sandbox.file("incoming").c_str(), sandbox.file("Personal.xml").c_str()),
              0);
}

void inAnotherProcess(const std::function<void(Module&)>& write, const Sandbox& sandbox) {
    const int status = ChildProcess::checking([&] {
                           Module writer(sandbox.path());
                           write(writer);
                       }).wait(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << "the writing process failed";
}

struct ForeignChange {
    const char* name;
    std::function<void(const Sandbox&)> apply;
    // What each key reads after the change.
    int b, missing, paperSize;
};

const ForeignChange foreignChanges[] = {
    {"another process sets every key",
     [](const Sandbox& sandbox) {
         inAnotherProcess(
             [](Module& writer) {
                 EXPECT_EQ(writer.setInteger("A/B", 2), CFG_OK);
                 EXPECT_EQ(writer.setInteger("A/Missing", 3), CFG_OK);
                 EXPECT_EQ(writer.setInteger("A/Paper size", 4), CFG_OK);
             },
             sandbox);
     },
     2, 3, 4},
    {"another process deletes the keys' parent",
     [](const Sandbox& sandbox) {
         inAnotherProcess([](Module& writer) { EXPECT_EQ(writer.deleteKey("A"), CFG_OK); },
                          sandbox);
     },
     absent, absent, absent},
    {"a file renamed over it with an earlier element of the same name",
     [](const Sandbox& sandbox) {
         replaceFile(sandbox, document("  <A>\n    <B value=\"5\"/>\n    <Missing value=\"6\"/>\n"
                                       "  </A>\n  <A>\n    <B value=\"1\"/>\n  </A>\n"));
     },
     5, 6, absent},
    {"a file renamed over it holding the keys as named value elements only",
     [](const Sandbox& sandbox) {
         replaceFile(sandbox, document("  <A>\n    <twoValuesNode name=\"B\" value=\"7\"/>\n"
                                       "    <twoValuesNode name=\"Missing\" value=\"8\"/>\n"
                                       "  </A>\n"));
     },
     7, 8, absent},
};

}  // namespace

TEST(RepeatedReads, FollowWhatAnotherProcessDidToTheFile) {
    for (const ForeignChange& change : foreignChanges) {
        SCOPED_TRACE(change.name);
        Sandbox sandbox;
        sandbox.write("Personal.xml", initial);
        Module module(sandbox.path());
        // Each key read more than once first, so that the module remembers it.
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(module.getInteger("A/B"), 1);
            ASSERT_EQ(module.getInteger("A/Missing"), absent);
            ASSERT_EQ(module.getInteger("A/Paper size"), 11);
        }
        change.apply(sandbox);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(module.getInteger("A/B"), change.b) << "round " << round;
            EXPECT_EQ(module.getInteger("A/Missing"), change.missing) << "round " << round;
            EXPECT_EQ(module.getInteger("A/Paper size"), change.paperSize) << "round " << round;
        }
    }
}

TEST(RepeatedReads, FollowTheModulesOwnWritesAndDeletes) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", initial);
    Module module(sandbox.path());
    struct Step {
        const char* name;
        std::function<ConfigStatus()> change;
        int b, deep, paperSize;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] { return CFG_OK; }, 1, absent, 11},
        {"A/B deleted", [&] { return module.deleteKey("A/B"); }, absent, absent, 11},
        {"A/B written again", [&] { return module.setInteger("A/B", 12); }, 12, absent, 11},
        {"a missing key created", [&] { return module.setInteger("A/N/M", 13); }, 12, 13, 11},
        // Writing the named value's key creates a plain element, which is found from then on.
        {"the named value's key written", [&] { return module.setInteger("A/Paper size", 14); }, 12,
         13, 14},
        {"the plain element deleted", [&] { return module.deleteKey("A/Paper size"); }, 12, 13, 11},
        {"their parent deleted", [&] { return module.deleteKey("A"); }, absent, absent, absent},
        {"a key below it written", [&] { return module.setInteger("A/B", 15); }, 15, absent,
         absent},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(step.change(), CFG_OK);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(module.getInteger("A/B"), step.b) << "round " << round;
            EXPECT_EQ(module.getInteger("A/N/M"), step.deep) << "round " << round;
            EXPECT_EQ(module.getInteger("A/Paper size"), step.paperSize) << "round " << round;
        }
    }
}

// The module's own writes of an element that is there already set its value attribute anew in
// the cached document, which keeps every element: what a read remembered of the old value
// must go with it.
TEST(RepeatedReads, FollowTheModulesOwnWritesOfAValueInPlace) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", initial);
    Module module(sandbox.path());
    struct Write {
        const char* text;
        // What getInteger gives for it.
        int integer;
    };
    const Write writes[] = {
        {"16", 16}, {"1234567", 1234567}, {"abc", absent}, {"-5", -5}, {"", absent}, {"7", 7},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.text);
        // Read as both types before and after, so that each read finds the value remembered.
        for (int round = 0; round < 2; ++round) {
            module.getInteger("A/B");
            module.getText("A/B");
        }
        ASSERT_EQ(module.setText("A/B", write.text), CFG_OK);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(module.getText("A/B"), write.text) << "round " << round;
            EXPECT_EQ(module.getInteger("A/B"), write.integer) << "round " << round;
        }
    }
}

TEST(RepeatedReads, ManyKeysOfBothSectionsKeepTheirOwnValues) {
    // More keys than the module remembers, with the same paths in both sections: keys keep
    // taking each other's place in its memory.
    constexpr int keys = 3000;
    std::string personal;
    std::string shared;
    for (int key = 0; key < keys; ++key) {
        personal += "  <K" + std::to_string(key) + " value=\"" + std::to_string(key) + "\"/>\n";
        shared += "  <K" + std::to_string(key) + " value=\"" + std::to_string(-key) + "\"/>\n";
    }
    Sandbox sandbox;
    sandbox.write("Personal.xml", document(personal));
    sandbox.write("Shared.xml", document(shared));
    Module module(sandbox.path());
    for (int round = 0; round < 2; ++round) {
        for (int step = 0; step < keys; ++step) {
            // Forwards in one round, in a scattered order in the other.
            const int key = round == 0 ? step : (step * 7919) % keys;
            const std::string path = "K" + std::to_string(key);
            ASSERT_EQ(module.getInteger(path, absent, 0), key) << path;
            ASSERT_EQ(module.getInteger(path, absent, 1), -key) << path;
            ASSERT_EQ(module.getInteger(path + "/Missing", absent, 0), absent) << path;
        }
    }
}

TEST(RepeatedReads, TextValuesAreTheHostsOwnCopyEveryTime) {
    Sandbox sandbox;
    sandbox.write("Personal.xml",
                  document("  <T value=\"A text long enough to be allocated\"/>\n"));
    Module module(sandbox.path());
    const ConfigKey key = vemra_test::makeKey("T", 0, Text);
    ConfigValue first{};
    ConfigValue second{};
    ASSERT_EQ(vemra_test::table().getValue(module.handle(), &key, &first), CFG_OK);
    ASSERT_EQ(vemra_test::table().getValue(module.handle(), &key, &second), CFG_OK);
    ASSERT_EQ(first.type, Text);
    ASSERT_EQ(second.type, Text);
    EXPECT_NE(first.text, second.text);
    EXPECT_STREQ(first.text, "A text long enough to be allocated");
    EXPECT_STREQ(second.text, first.text);
    // The host may change its copy; the next read is not affected.
    const_cast<char*>(first.text)[0] = 'X';
    EXPECT_EQ(module.getText("T"), "A text long enough to be allocated");
    vemra_test::table().freeValue(module.handle(), &first);
    vemra_test::table().freeValue(module.handle(), &second);
}

TEST(RepeatedReads, SetNoLockWhileTheFileIsUnchanged) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", initial);
    Module module(sandbox.path());
    ASSERT_EQ(module.getInteger("A/B"), 1);
    // Another process looks for any lock on the lock file, again and again, while this one
    // reads: a read that locks would show up among so many looks.
    vemra_test::Signal started;
    vemra_test::Signal finished;
    const std::string lockFile = sandbox.file("Personal.xml.lock");
    vemra_test::ChildProcess prober([&] {
        const int descriptor = open(lockFile.c_str(), O_RDONLY);
        if (descriptor < 0) {
            return 2;
        }
        started.notify();
        int seen = 0;
        for (int look = 0; look < 200000; ++look) {
            struct flock range = {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            if (fcntl(descriptor, F_OFD_GETLK, &range) != 0) {
                return 3;
            }
            seen += range.l_type != F_UNLCK ? 1 : 0;
        }
        finished.notify();
        return seen == 0 ? 0 : 1;
    });
    ASSERT_TRUE(started.waitFor());
    long reads = 0;
    do {
        for (int read = 0; read < 100; ++read, ++reads) {
            ASSERT_EQ(module.getInteger("A/B"), 1);
        }
    } while (!finished.waitFor(0));
    EXPECT_EQ(prober.wait(), 0) << "another process saw a lock during " << reads << " reads";
    // A change is still read, under the lock.
    inAnotherProcess([](Module& writer) { EXPECT_EQ(writer.setInteger("A/B", 2), CFG_OK); },
                     sandbox);
    EXPECT_EQ(module.getInteger("A/B"), 2);
}
