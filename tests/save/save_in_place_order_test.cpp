// The order of a save in place, as a host process makes it and strace sees it: the record (with
// its proof) appended beyond the old end and flushed before a single old byte is overwritten;
// the overwrite flushed before the record is cut away; the cut to the new length flushed last.
// Any other order leaves, after a crash at the wrong moment, a file that reads as neither its
// old nor its new content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/save_trace.h"

namespace {

using vemra_test::FileCall;
using vemra_test::Sandbox;

constexpr uid_t otherUser = 65534;

std::string fileWith(const std::string& name) {
    return vemra_test::configText("<General><Language value=\"de-DE\"/><Name value=\"" + name +
                                  "\"/><Tail value=\"unchanged\"/></General>");
}

struct Case {
    const char* title;
    std::string before;
    std::string value;  // the new value of General/Name
    friend void PrintTo(const Case& test, std::ostream* stream) { *stream << test.title; }
};

std::string describe(const std::vector<FileCall>& calls) {
    std::string text;
    for (const FileCall& call : calls) {
        text += "  " + call.line + "\n";
    }
    return text;
}

class SaveInPlaceOrder : public testing::TestWithParam<Case> {};

TEST_P(SaveInPlaceOrder, RecordFlushedThenOverwriteFlushedThenCutFlushed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    if (!vemra_test::straceAvailable()) {
        GTEST_SKIP() << "strace is not installed";
    }
    const Case& test = GetParam();
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    const std::string old = fileWith(test.before);
    sandbox.write("Personal.xml", old);
    // Another user's file: a rename would give it a new owner, so root saves it in place.
    ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const std::vector<FileCall> all = vemra_test::traceFileCalls(
        {VEMRA_FAULT_HOST, sandbox.path(), "set", "0", "General/Name", test.value},
        sandbox.file("save.trace"));
    ASSERT_FALSE(all.empty()) << "the traced save did not run";
    const std::string saved = sandbox.read("Personal.xml");
    ASSERT_NE(saved.find("value=\"" + test.value + "\""), std::string::npos) << saved;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "not saved in place";

    // Nothing but the file itself is written (the host's output and pipes aside): no
    // temporary file, no rename.
    const std::vector<FileCall> calls = vemra_test::callsOn(all, path);
    for (const FileCall& call : all) {
        if (call.path.rfind('/', 0) == 0 && call.path != "/dev/null") {
            EXPECT_EQ(call.path, path) << call.line;
        }
        EXPECT_EQ(call.name.rfind("rename", 0), std::string::npos) << call.line;
    }
    ASSERT_FALSE(HasFailure()) << describe(all);

    std::vector<FileCall> steps;
    for (const FileCall& call : calls) {
        if (call.name != "fallocate") {
            steps.push_back(call);
        }
    }
    std::vector<std::string> names;
    for (const FileCall& call : steps) {
        names.push_back(call.name);
    }
    const std::vector<std::string> expected = {"pwrite64", "fsync",     "pwrite64",
                                               "fsync",    "ftruncate", "fsync"};
    ASSERT_EQ(names, expected) << describe(calls);

    const FileCall& record = steps[0];
    const FileCall& overwrite = steps[2];
    const FileCall& cut = steps[4];
    const auto oldSize = static_cast<long long>(old.size());
    // The record goes beyond the old end: not one old byte is touched before it is on disk.
    EXPECT_EQ(record.offset, oldSize) << record.line;
    EXPECT_EQ(record.result, record.length) << record.line;
    EXPECT_GT(record.length, 0) << record.line;
    // The overwrite lies within the file as it stands with its record, and begins where the
    // contents first differ, inside the old bytes.
    EXPECT_LT(overwrite.offset, oldSize) << overwrite.line;
    EXPECT_LE(overwrite.offset + overwrite.length, record.offset + record.length) << overwrite.line;
    EXPECT_EQ(overwrite.result, overwrite.length) << overwrite.line;
    // The cut leaves exactly the new content, and takes the whole record away.
    EXPECT_EQ(cut.offset, static_cast<long long>(saved.size())) << cut.line;
    EXPECT_LE(cut.offset, overwrite.offset + overwrite.length) << cut.line;
    EXPECT_EQ(saved.find("#save-"), std::string::npos) << saved;
    // Space reserved, if at all, before anything was written.
    for (size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].name == "fallocate") {
            EXPECT_EQ(index, 0u) << describe(calls);
            EXPECT_GE(calls[index].length, record.offset + record.length) << calls[index].line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SaveInPlaceOrder,
                         testing::Values(Case{"Grows", "short", std::string(300, 'g')},
                                         Case{"Shrinks", std::string(300, 's'), "short"},
                                         Case{"KeepsItsLength", "abcdefgh", "hgfedcba"}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.title);
                         });

}  // namespace
