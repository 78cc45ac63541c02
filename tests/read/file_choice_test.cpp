// Which configuration file answers a key: the longest indexed name built from the section and
// the leading key path segments, or the section's own file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// `body` with every "{}" replaced by `value`.
std::string filled(std::string body, const std::string& value) {
    // A body without the placeholder skips the loop and comes back unchanged.
    for (size_t at = body.find("{}"); at != std::string::npos; at = body.find("{}", at)) {
        body.replace(at, 2, value);
        // The search goes on behind the inserted text, so a value that itself held "{}" would not
        // be replaced over and over without end.
        at += value.size();
    }
    return body;
}

}  // namespace

// Two probes check one choice: the value read back names the file that answered, and comparing
// contents after the delete shows which file was written. A read and a write that picked different
// files for the same key would fail here.
TEST(FileChoice, TheLongestIndexedCandidateAnswers) {
    // Every file holds `body` with its own name as the value, so a read names the file that
    // answered. Some key paths cannot address a value in any file (body null); for all, a
    // delete of the key rewrites the chosen file and only that one.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // 0 selects the files whose names begin with "Personal", 1 those that begin with "Shared".
        unsigned section;
        const char* keyPath;
        // Content for configText, with "{}" where the file's own name goes. Null gives empty
        // content, and the read must then end in the default.
        const char* body;
        const char* chosen;
    };
    // These bodies spell out the whole key path even for a prefix file: the segments in a file's
    // name are not left out of its content, so "A/B/C" is found under A, B, C in Personal.A.B.xml
    // too.
    const char* const printingTop = "<Printing><Margins><Top value=\"{}\"/></Margins></Printing>";
    const char* const abc = "<A><B><C value=\"{}\"/></B></A>";
    const char* const ax = "<A><x value=\"{}\"/></A>";
    // A candidate joins the section name and the leading segments with dots. "A/B/C" in section 0
    // tries Personal.A.B.C.xml, Personal.A.B.xml, Personal.A.xml and at last Personal.xml. An
    // empty segment still counts: "A//B" gives Personal.A..B.xml, Personal.A..xml and
    // Personal.A.xml, but not Personal.A.B.xml. A backslash ends a segment as a slash does, so
    // "A\B/C" also reaches Personal.A.B.xml, while a file with a backslash in its name is passed
    // over.
    const std::vector<Case> cases = {
        {"a prefix file holds the whole key path",
         {"Personal.xml", "Personal.Printing.xml", "Shared.xml"},
         0,
         "Printing/Margins/Top",
         printingTop,
         "Personal.Printing.xml"},
        {"the shared section with no candidate held",
         {"Personal.xml", "Personal.Printing.xml", "Shared.xml"},
         1,
         "Printing/Margins/Top",
         printingTop,
         "Shared.xml"},
        {"a single segment names its own file",
         {"Personal.xml", "Personal.Printing.xml"},
         0,
         "Printing",
         "<Printing value=\"{}\"/>",
         "Personal.Printing.xml"},
        {"a single segment without its file",
         {"Personal.xml", "Personal.Other.xml"},
         0,
         "Printing",
         "<Printing value=\"{}\"/>",
         "Personal.xml"},
        {"the longer of two held candidates",
         {"Personal.xml", "Personal.A.xml", "Personal.A.B.xml"},
         0,
         "A/B/C",
         abc,
         "Personal.A.B.xml"},
        {"a missing shorter candidate is skipped",
         {"Personal.xml", "Personal.A.B.xml"},
         0,
         "A/B/C",
         abc,
         "Personal.A.B.xml"},
        {"the whole key path as a candidate",
         {"Personal.xml", "Personal.A.xml", "Personal.A.B.C.xml"},
         0,
         "A/B/C",
         abc,
         "Personal.A.B.C.xml"},
        {"a backslash separates segments, longest",
         {"Personal.xml", "Personal.A.xml", "Personal.A.B.xml", "Personal.A.B.C.xml"},
         0,
         "A\\B/C",
         nullptr,
         "Personal.A.B.C.xml"},
        {"a backslash separates segments, middle",
         {"Personal.xml", "Personal.A.B.xml"},
         0,
         "A\\B/C",
         nullptr,
         "Personal.A.B.xml"},
        {"a backslash separates segments, first",
         {"Personal.xml", "Personal.A.xml"},
         0,
         "A\\B/C",
         nullptr,
         "Personal.A.xml"},
        {"a backslash in a file name is never a candidate",
         {"Personal.xml", "Personal.A\\B.xml"},
         0,
         "A\\B/C",
         nullptr,
         "Personal.xml"},
        {"a backslash before the leaf",
         {"Personal.xml", "Personal.A.B.xml", "Personal.A.B.C.xml"},
         0,
         "A/B\\C",
         "<A><B><twoValuesNode name=\"C\" value=\"{}\"/></B></A>",
         "Personal.A.B.C.xml"},
        {"doubled separators give an empty segment, longest",
         {"Personal.xml", "Personal.A.xml", "Personal.A..xml", "Personal.A..B.xml"},
         0,
         "A//B",
         "<A><twoValuesNode name=\"B\" value=\"{}\"/></A>",
         "Personal.A..B.xml"},
        {"doubled separators give an empty segment, middle",
         {"Personal.xml", "Personal.A.xml", "Personal.A..xml"},
         0,
         "A//B",
         "<A><twoValuesNode name=\"B\" value=\"{}\"/></A>",
         "Personal.A..xml"},
        {"doubled separators are not merged",
         {"Personal.xml", "Personal.A.B.xml"},
         0,
         "A//B",
         "<A><twoValuesNode name=\"B\" value=\"{}\"/></A>",
         "Personal.xml"},
        {"a leading separator gives an empty first segment",
         {"Personal.xml", "Personal.A.xml", "Personal..A.xml"},
         0,
         "/A",
         nullptr,
         "Personal..A.xml"},
        {"a trailing separator gives an empty last segment",
         {"Personal.xml", "Personal.A..xml"},
         0,
         "A/",
         nullptr,
         "Personal.A..xml"},
        {"names compare case-sensitively",
         {"Personal.xml", "personal.A.xml", "Personal.a.xml", "Personal.A.XML"},
         0,
         "A/x",
         ax,
         "Personal.xml"},
        {"the section file compares case-sensitively",
         {"Personal.xml", "personal.xml", "PERSONAL.xml"},
         0,
         "A/x",
         ax,
         "Personal.xml"},
        {"an empty key path tries an empty segment",
         {"Personal.xml", "Personal..xml"},
         0,
         "",
         nullptr,
         "Personal..xml"},
        {"an empty key path falls back to the section file",
         {"Personal.xml", "Shared.xml", "Shared..xml"},
         0,
         "",
         nullptr,
         "Personal.xml"},
        {"the shared section takes shared files",
         {"Personal.xml", "Personal.A.xml", "Shared.xml", "Shared.A.xml"},
         1,
         "A/x",
         ax,
         "Shared.A.xml"},
        {"the shared section ignores personal files",
         {"Personal.A.xml", "Shared.xml"},
         1,
         "A/x",
         ax,
         "Shared.xml"},
        {"the personal section ignores shared files",
         {"Personal.xml", "Shared.A.xml"},
         0,
         "A/x",
         ax,
         "Personal.xml"},
        {"spaces stay in file names",
         {"Personal.xml", "Personal.My Set.xml", "Personal.MySet.xml"},
         0,
         "My Set/x",
         "<MySet><x value=\"{}\"/></MySet>",
         "Personal.My Set.xml"},
        {"a dot inside a segment",
         {"Personal.xml", "Personal.A.xml", "Personal.A.B.xml"},
         0,
         "A.B/x",
         nullptr,
         "Personal.A.B.xml"},
    };

    for (const Case& choice : cases) {
        SCOPED_TRACE(choice.name);
        Sandbox sandbox;
        // Keeps the content as written, by file name, for the comparison after the delete.
        std::map<std::string, std::string> written;
        for (const std::string& file : choice.files) {
            written[file] = configText(choice.body == nullptr ? "" : filled(choice.body, file));
            sandbox.write(file, written[file]);
        }
        // Cleared before the module exists, so the check at the end of the case also covers
        // reports made while it is created.
        ReportLog::clear();
        Module module(sandbox.path());

        // The read has to come before the delete, which takes away the value that identifies the
        // file.
        TextRead read = readText(module.handle(), choice.section, choice.keyPath);
        EXPECT_EQ(statusName(read.status), statusName(CFG_OK));
        // With a null body the key is absent, which is no error: the status is still CFG_OK and
        // the text is the default.
        EXPECT_EQ(read.text, choice.body == nullptr ? "(default)" : choice.chosen);

        ConfigKey key = makeKey(choice.keyPath, choice.section);
        // The delete must succeed even where the body is null and there is nothing under the key
        // to remove.
        EXPECT_EQ(statusName(table().deleteKey(module.handle(), &key)), statusName(CFG_OK));
        for (const auto& [file, content] : written) {
            if (file == choice.chosen) {
                // Only a change of content counts as a rewrite. With a null body no value goes
                // away, so the difference has to come from how the save writes the file out.
                EXPECT_NE(sandbox.read(file), content) << file << " was not rewritten";
            } else {
                EXPECT_EQ(sandbox.read(file), content) << file << " was rewritten";
            }
        }
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty log.
        EXPECT_TRUE(ReportLog::messages().empty()) << ReportLog::messages().front();
    }
}

// An absent key gives the default, but an absent section file is an error: the read fails, reports
// the file it wanted and creates nothing.
TEST(FileChoice, WithoutTheSectionFileOnDiskTheKeyFails) {
    // No candidate is held and the section file does not exist: nothing else answers instead.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        unsigned section;
        const char* keyPath;
        // The section file that the report must name and that must still not exist afterwards.
        std::string missing;
    };
    // In the second case Personal.B.xml has the wrong first segment for "A/x" and Shared.A.xml the
    // wrong section, so the choice falls to Personal.xml. The first case needs a file system that
    // tells upper from lower case.
    const std::vector<Case> cases = {
        {"only a lower-case section file", {"personal.xml"}, 0, "x", "Personal.xml"},
        {"only keyed files that are no candidates",
         {"Personal.B.xml", "Shared.A.xml"},
         0,
         "A/x",
         "Personal.xml"},
        {"only the other section's file", {"Personal.xml"}, 1, "x", "Shared.xml"},
    };
    for (const Case& choice : cases) {
        SCOPED_TRACE(choice.name);
        Sandbox sandbox;
        for (const std::string& file : choice.files) {
            // The files do hold an x, so a read of "x" that wrongly turned to one of them would
            // succeed and be noticed.
            sandbox.write(file, configText("<x value=\"" + file + "\"/>"));
        }
        ReportLog::clear();
        Module module(sandbox.path());
        TextRead read = readText(module.handle(), choice.section, choice.keyPath);
        EXPECT_EQ(statusName(read.status), statusName(CFG_FAILED));
        // This must be an ASSERT, since the next line takes the first message.
        ASSERT_EQ(ReportLog::messages().size(), 1u);
        const std::string& message = ReportLog::messages()[0];
        // rfind with position 0 can match only at the start, so this tests the prefix without
        // searching the rest of the message.
        EXPECT_EQ(message.rfind("DLLInterface $Revision: 1.2 $ 70: ", 0), 0u) << message;
        EXPECT_NE(message.find(sandbox.file(choice.missing)), std::string::npos) << message;
        for (const std::string& file : choice.files) {
            EXPECT_EQ(sandbox.read(file), configText("<x value=\"" + file + "\"/>"));
        }
        EXPECT_FALSE(sandbox.exists(choice.missing));
    }
}

// The section is checked before a file is chosen: read and delete are refused with the same
// report, and the directory stays as it was.
TEST(FileChoice, SectionsOtherThanPersonalAndSharedAreRefused) {
    Sandbox sandbox;
    const std::string content = configText("<x value=\"1\"/>");
    // Both sections have their own file and one keyed to "x", so a refusal cannot come from a
    // missing file.
    for (const char* file : {"Personal.xml", "Shared.xml", "Personal.x.xml", "Shared.x.xml"}) {
        sandbox.write(file, content);
    }
    const std::string illegalSection =
        "DLLInterface $Revision: 1.2 $ 63: Error with arguments: Illegal key (illegal section).";
    Module module(sandbox.path());
    // 2 is the first value past the two sections. 0x80000000 has only the top bit set and would be
    // negative as a signed 32-bit number, so a signed "at most 1" test would let it through.
    for (unsigned section : {2u, 3u, 0x80000000u}) {
        // The empty key path is included to show that the section is what gets reported there too.
        for (const char* keyPath : {"x", "x/y", ""}) {
            SCOPED_TRACE("section " + std::to_string(section) + ", key path \"" + keyPath + "\"");
            ReportLog::clear();
            EXPECT_EQ(statusName(readText(module.handle(), section, keyPath).status),
                      statusName(CFG_INVALID_ARGUMENT));
            ConfigKey key = makeKey(keyPath, section);
            EXPECT_EQ(statusName(table().deleteKey(module.handle(), &key)),
                      statusName(CFG_INVALID_ARGUMENT));
            // Exactly two equal messages are expected, one from the read and one from the delete,
            // which is why the log is cleared for each pair.
            EXPECT_EQ(ReportLog::messages(), std::vector<std::string>(2, illegalSection));
        }
    }
    for (const char* file : {"Personal.xml", "Shared.xml", "Personal.x.xml", "Shared.x.xml"}) {
        EXPECT_EQ(sandbox.read(file), content) << file;
        // A lock file left here would mean that the refusal came only after work on the file had
        // begun.
        EXPECT_FALSE(sandbox.exists(std::string(file) + ".lock")) << file;
    }
}
