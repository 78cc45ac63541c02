// Writes into files of other encodings than UTF-8 never leave a file that cannot be read back,
// and the library keeps libxml2's diagnostics off the host's standard error stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

// The content is plain ASCII, so the declared encoding matters only once a new name has to be
// written.
const std::string latin1File =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<daxo_vemrakit><Printing><Top value=\"1\"/></Printing></daxo_vemrakit>\n";

struct NameCase {
    const char* what;
    std::string file;
    std::string keyPath;
    // True when the set must succeed and read back, false when it must be refused without a trace.
    bool stored;
};

}  // namespace

TEST(FileEncoding, NewElementNamesMustBeWritableInTheFilesEncoding) {
    // With no encoding declared, XML takes the file as UTF-8, which can write the Greek name.
    const std::string utf8File =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit><Printing/></daxo_vemrakit>\n";
    // C3 B6 and C3 9F are characters that Latin-1 has; CE A9 is U+03A9, beyond its last character
    // U+00FF. The first literal is split before "e" because a hex escape would take that letter as
    // another digit. The case below "New" would need two new elements, and neither may stay
    // behind.
    const NameCase cases[] = {
        {"a Latin-1 name in a Latin-1 file", latin1File,
         "Printing/Gr\xC3\xB6\xC3\x9F"
         "e",
         true},
        {"a Greek name in a Latin-1 file", latin1File, "Printing/\xCE\xA9mega", false},
        {"a Greek name below a new parent", latin1File, "New/\xCE\xA9mega", false},
        {"a Greek name in a UTF-8 file", utf8File, "Printing/\xCE\xA9mega", true},
    };
    for (const NameCase& test : cases) {
        SCOPED_TRACE(test.what);
        Sandbox sandbox;
        sandbox.write("Personal.xml", test.file);
        Module module(sandbox.path());
        ReportLog::clear();
        const ConfigStatus status = module.setInteger(test.keyPath, 5);
        if (test.stored) {
            EXPECT_EQ(status, CFG_OK);
            EXPECT_TRUE(vemra_test::parsesAsXml(sandbox.read("Personal.xml")));
            // A second module has to load the file from disk, so the value cannot come from the
            // first one's cache.
            Module reader(sandbox.path());
            EXPECT_EQ(reader.getInteger(test.keyPath), 5);
        } else {
            EXPECT_EQ(status, CFG_INVALID_ARGUMENT);
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_EQ(ReportLog::messages()[0],
                      boundaryReport(
                          63, "Error with arguments: Illegal key path: '" + test.keyPath + "'"));
            EXPECT_EQ(sandbox.read("Personal.xml"), test.file);
            // Asked of the same module on purpose: the file is unchanged, but an element left in
            // the tree in memory would show up here.
            EXPECT_EQ(module.query(test.keyPath), KEY_WRITABLE) << "the cache kept the element";
        }
    }
}

// A file can be readable and still not be savable: the value in this UTF-7 file is read at the
// end, yet the delete fails at the save and must be undone in memory as well.
TEST(FileEncoding, DeleteInAnEncodingThatCannotBeReadBackChangesNothing) {
    Sandbox sandbox;
    const std::string utf7File =
        "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n"
        "<daxo_vemrakit><Printing><Top value=\"1\"/></Printing></daxo_vemrakit>\n";
    sandbox.write("Personal.xml", utf7File);
    Module module(sandbox.path());
    ReportLog::clear();
    EXPECT_EQ(module.deleteKey("Printing/Top"), CFG_FAILED);
    ASSERT_EQ(ReportLog::messages().size(), 1u);
    EXPECT_EQ(
        ReportLog::messages()[0],
        boundaryReport(70, "Failed to save configuration file: " + sandbox.file("Personal.xml") +
                               ": its encoding UTF-7 cannot be read back"));
    EXPECT_EQ(sandbox.read("Personal.xml"), utf7File);
    EXPECT_EQ(module.getInteger("Printing/Top"), 1) << "the cache kept the deletion";
}

// Runs in a child process, so that redirecting descriptor 2 does not touch the test program's own
// stream.
TEST(Diagnostics, NothingReachesTheHostsStandardError) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", latin1File);
    sandbox.write("Shared.xml", "<daxo_vemrakit><unclosed></daxo_vemrakit>");
    const std::string captured = sandbox.file("stderr.txt");
    const int status =
        vemra_test::ChildProcess::checking([&] {
            const int capture = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(capture, 0);
            // Redirecting the descriptor also catches output that bypasses the C++ streams, and it
            // must happen before the module is made.
            ASSERT_GE(dup2(capture, STDERR_FILENO), 0);
            // Without a report function the messages have no receiver, and they must not go to
            // standard error instead.
            Module module(sandbox.path(), nullptr);
            // EF BF BE is U+FFFE, which XML does not allow as a character.
            module.setInteger("Printing/A\xEF\xBF\xBE", 1);  // a name the name check refuses
            module.setInteger("Printing/\xCE\xA9mega", 1);   // a name Latin-1 cannot write
            module.getInteger("Settings/Key", 0, 1);         // a file that does not parse
        }).wait(std::chrono::seconds(60));
    // An empty capture means little unless the child ran to its end, so its status is checked too.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sandbox.read("stderr.txt"), "");
}
