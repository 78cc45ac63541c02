// A save in place that makes the file shorter, where the last bytes of the new content happen to
// equal the old file's bytes at the same offsets. Those bytes are no part of an unchanged tail:
// the content before them moved, so the file must end up exactly the new content, cut to its
// length. And a kill of the host at each write, flush and cut of that save leaves a file that
// reads as the old content or the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/save_trace.h"
#include "harness/system_call_trace.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::SystemCall;

constexpr uid_t otherUser = 65534;

std::string fileWith(const std::string& value) {
    return vemra_test::configText("<General><Language value=\"de-DE\"/><Name value=\"" + value +
                                  "\"/></General>");
}

struct Case {
    const char* title;
    std::string before;
    std::string after;
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

// How many of the last bytes of `next` equal the bytes of `old` at the same offsets.
size_t matchingEnd(const std::string& old, const std::string& next) {
    size_t length = 0;
    while (length < next.size() && next.size() - length - 1 < old.size() &&
           next[next.size() - length - 1] == old[next.size() - length - 1]) {
        ++length;
    }
    return length;
}

class ShorterSaveInPlace : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "another user's file needs root";
        }
        path_ = sandbox_.file("Personal.xml");
        // The bytes the module gives the new content: the same change saved by rename, in a
        // directory of its own.
        Sandbox reference;
        reference.write("Personal.xml", fileWith(GetParam().before));
        {
            Module module(reference.path());
            ASSERT_EQ(module.setText("General/Name", GetParam().before), CFG_OK);
        }
        old_ = reference.read("Personal.xml");
        {
            Module module(reference.path());
            ASSERT_EQ(module.setText("General/Name", GetParam().after), CFG_OK);
        }
        new_ = reference.read("Personal.xml");
        ASSERT_LT(new_.size(), old_.size());
        // The case is what it says: the new end matches the old bytes at its offsets.
        ASSERT_GE(matchingEnd(old_, new_), 2u) << "no matching end in this case";
        writeOldFile();
    }

    // The old content, as another user's file: root saves it in place.
    void writeOldFile() {
        std::filesystem::remove(path_);
        sandbox_.write("Personal.xml", old_);
        ASSERT_EQ(chown(path_.c_str(), otherUser, otherUser), 0);
    }

    std::vector<std::string> host() const {
        return {VEMRA_FAULT_HOST, sandbox_.path(), "set", "0", "General/Name", GetParam().after};
    }

    Sandbox sandbox_;
    std::string path_;
    std::string old_;
    std::string new_;
};

TEST_P(ShorterSaveInPlace, EndsExactlyAsTheNewContent) {
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    {
        Module module(sandbox_.path());
        ASSERT_EQ(module.setText("General/Name", GetParam().after), CFG_OK);
    }
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not saved in place";
    EXPECT_EQ(sandbox_.read("Personal.xml"), new_);
    EXPECT_EQ(after.st_size, static_cast<off_t>(new_.size()));
    Module module(sandbox_.path());
    EXPECT_EQ(module.getText("General/Name"), GetParam().after);
}

TEST_P(ShorterSaveInPlace, KilledAtEachStepReadsAsOldOrNew) {
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    // A first read makes the lock file, so that every run below numbers its calls alike.
    { Module(sandbox_.path()).getText("General/Name"); }
    const std::vector<SystemCall> calls =
        vemra_test::systemCallsAfter(host(), vemra_test::tracedHostEnvironment(),
                                     "/vemra-fault-host-call", sandbox_.file("save.trace"));
    ASSERT_EQ(sandbox_.read("Personal.xml"), new_) << "the traced save did not save";
    const std::set<std::string> steps = {"pwrite64", "fsync", "ftruncate", "fallocate"};
    int killed = 0;
    for (const SystemCall& call : calls) {
        if (steps.count(call.name) == 0) {
            continue;
        }
        SCOPED_TRACE("killed at " + call.line);
        writeOldFile();
        ASSERT_EQ(vemra_test::runKilledAt(host(), vemra_test::tracedHostEnvironment(), call), 137);
        ++killed;
        const std::string value = Module(sandbox_.path()).getText("General/Name");
        EXPECT_TRUE(value == GetParam().before || value == GetParam().after) << value;
        // The next save finishes or takes away what the killed one left, and leaves exactly
        // its own content.
        {
            Module module(sandbox_.path());
            ASSERT_EQ(module.setText("General/Name", GetParam().after), CFG_OK);
        }
        EXPECT_EQ(sandbox_.read("Personal.xml"), new_);
    }
    EXPECT_GE(killed, 5) << "not a save in place: too few writes and flushes";
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShorterSaveInPlace,
    // Shorter by 17 bytes, the length of the root's end tag and its line break: the new
    // content's last two bytes (">\n") fall where the old one has the end of "</General>\n".
    testing::Values(Case{"ShorterByTheLastLine", std::string(40, 'x'), std::string(23, 'x')},
                    Case{"ShortValueOfOtherBytes", "abcdefghijklmnopqrstuvwxyz0123456789AB",
                         "abcdefghijklmnopqrstu"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
