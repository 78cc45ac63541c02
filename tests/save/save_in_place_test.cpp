// A save in place, the save of a file a rename would change: another user's file keeps its
// owner, and a file with further names keeps them where no one else may write the directory
// (where someone could have planted a link, the save splits it by rename). Below the entry
// table: every state that a save in place passes through, as a crash or a torn write could
// leave it (the record appended up to any byte, the new content written over the old up to
// any byte, the file cut), is read by the module's parser as exactly the old or exactly the
// new document; and nothing but a record that a save wrote is taken for one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/xml_document.h"
#include "config/document_parse.h"
#include "config/saved_form.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "support/save_record.h"

namespace {

using Pellux::Util::saveRecordText;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::Sandbox;

const char configuration[] =
    "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n    <Top value=\"20\"/>\n"
    "  </Printing>\n</daxo_vemrakit>\n";

std::string document(const std::string& settings) {
    return "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n" + settings + "</daxo_vemrakit>\n";
}

// The same document in UTF-16LE, as a file declaring that encoding holds it.
std::string utf16(const std::string& ascii) {
    std::string wide = "\xFF\xFE";
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// What the module parses from a file holding `bytes`, saved again so that documents compare
// as text; "<unreadable>" when it parses nothing.
std::string readAs(const Sandbox& sandbox, const std::string& bytes) {
    sandbox.write("Personal.xml", bytes);
    FileStamp stamp;
    XmlDocument parsed = parseConfigFile(sandbox.file("Personal.xml"), stamp);
    return parsed == nullptr ? "<unreadable>" : serialiseDocument(parsed.get());
}

struct Change {
    const char* name;
    std::string old;
    std::string next;
    // One blank in the documents' encoding.
    std::string blank;
};

std::vector<Change> changes() {
    const std::string a = "  <A value=\"1\"/>\n";
    const std::string b = "  <B value=\"two\"/>\n";
    const std::string c = "  <C value=\"three\"/>\n";
    const std::string bigger = "  <B value=\"" + std::string(300, 'x') + "\"/>\n";
    const std::string declaration16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
    return {
        {"shrinking", document(a + b + c), document(a + c), " "},
        {"growing", document(a + b + c), document(a + bigger + c), " "},
        {"same length", document(a + b + c), document(a + "  <B value=\"TWO\"/>\n" + c), " "},
        {"unchanged", document(a + b), document(a + b), " "},
        {"growing in UTF-16", utf16(declaration16 + "<daxo_vemrakit>\n" + a + "</daxo_vemrakit>\n"),
         utf16(declaration16 + "<daxo_vemrakit>\n" + a + bigger + "</daxo_vemrakit>\n"),
         std::string("\n\0", 2)},
    };
}

// What a save in place of `change` appends and then writes over the old content from `from`.
struct SaveInPlace {
    size_t from = 0;
    size_t to = 0;
    std::string appended;
    std::string overwrite;
};

SaveInPlace saveInPlaceOf(const Change& change) {
    const std::string& old = change.old;
    const std::string& next = change.next;
    SaveInPlace save;
    // The range the save rewrites: all but the common start, and where the length stays, the
    // common end.
    while (save.from < std::min(old.size(), next.size()) && old[save.from] == next[save.from]) {
        ++save.from;
    }
    save.to = next.size();
    while (old.size() == next.size() && save.to > save.from &&
           old[save.to - 1] == next[save.to - 1]) {
        --save.to;
    }
    while (old.size() + save.appended.size() < next.size()) {
        save.appended += change.blank;
    }
    // Where the file shrinks, blanks go over the old bytes beyond its new end.
    save.overwrite = next.substr(save.from, save.to - save.from);
    while (next.size() + (save.overwrite.size() - (save.to - save.from)) < old.size()) {
        save.overwrite += change.blank;
    }
    const std::string replaced = (old + save.appended).substr(save.from, save.overwrite.size());
    save.appended += Pellux::Util::saveProofText(
        next, replaced, std::string_view(save.overwrite).substr(save.to - save.from));
    save.appended += saveRecordText(next, save.from, save.to);
    return save;
}

TEST(SaveRecord, EveryStateOfASaveInPlaceReadsAsTheOldOrTheNewDocument) {
    Sandbox sandbox;
    for (const Change& change : changes()) {
        SCOPED_TRACE(change.name);
        const std::string& old = change.old;
        const std::string& next = change.next;
        const std::string oldDocument = readAs(sandbox, old);
        const std::string newDocument = readAs(sandbox, next);
        ASSERT_NE(oldDocument, "<unreadable>");
        ASSERT_NE(newDocument, "<unreadable>");
        const SaveInPlace save = saveInPlaceOf(change);
        const size_t from = save.from;
        const std::string& appended = save.appended;

        // The record appended up to each of its bytes: the old document until it is whole.
        for (size_t length = 0; length <= appended.size(); ++length) {
            SCOPED_TRACE("appended " + std::to_string(length) + " bytes");
            const bool whole = length == appended.size();
            ASSERT_EQ(readAs(sandbox, old + appended.substr(0, length)),
                      whole ? newDocument : oldDocument);
        }
        // The new content written over the old up to each byte, and where the file shrinks,
        // blanks over the old bytes beyond its new end: the new document throughout.
        const std::string& overwrite = save.overwrite;
        std::string file = old + appended;
        for (size_t written = 0; written <= overwrite.size(); ++written) {
            SCOPED_TRACE("overwritten up to " + std::to_string(from + written));
            if (written > 0) {
                file[from + written - 1] = overwrite[written - 1];
            }
            ASSERT_EQ(readAs(sandbox, file), newDocument);
        }
        // A reader that raced the cut sees the new content, the blanks, part of the record.
        EXPECT_EQ(readAs(sandbox, file.substr(0, file.size() - 5)), newDocument);
        // Cut to the new length: the new document, without any record.
        file.resize(next.size());
        EXPECT_EQ(file, next);
        EXPECT_FALSE(Pellux::Util::findSaveRecord(file).has_value());
    }
}

// After a crash anywhere in a save in place, someone edits, by hand or by another program, a
// value that the save's range covers. The record must never put its content over that edit:
// the file reads as the edited bytes before the record.
TEST(SaveRecord, EditOfTheRangeAfterACrashVoidsTheRecord) {
    Sandbox sandbox;
    struct Edited {
        Change change;
        // The element whose value is edited: one inside the range the save overwrites.
        const char* element;
    };
    const std::string a = "  <A value=\"1\"/>\n";
    const std::string b = "  <B value=\"two\"/>\n";
    const std::string c = "  <C value=\"three\"/>\n";
    const std::string bigger = "  <B value=\"" + std::string(1500, 'x') + "\"/>\n";
    const Edited cases[] = {
        {{"same length", document(a + b + c), document(a + "  <B value=\"TWO\"/>\n" + c), " "},
         "B"},
        {{"growing over three blocks", document(a + b + c), document(a + bigger + c), " "}, "B"},
        {{"shrinking", document(a + b + c), document(a + c), " "}, "C"},
    };
    // How far the overwrite got when the writer died: a fraction of its bytes.
    const double reached[] = {0, 0.5, 1};
    for (const Edited& test : cases) {
        const Change& change = test.change;
        const SaveInPlace save = saveInPlaceOf(change);
        const std::string newDocument = readAs(sandbox, change.next);
        for (const double fraction : reached) {
            std::string crashed = change.old + save.appended;
            const size_t written = static_cast<size_t>(fraction * save.overwrite.size());
            crashed.replace(save.from, written, save.overwrite.substr(0, written));
            ASSERT_EQ(readAs(sandbox, crashed), newDocument) << "the crash itself";
            const size_t recordAt =
                crashed.size() - save.appended.size() +
                (change.next.size() > change.old.size() ? change.next.size() - change.old.size()
                                                        : 0);
            // The edits: a value rewritten to the same length as the one there, or to another
            // length, and one byte that the overwrite reached (or would have reached) changed.
            // Each voids the record: the file reads as the edited bytes before it.
            struct Edit {
                size_t at;
                size_t length;
                std::string text;
                bool isValue;
            };
            std::vector<Edit> edits;
            const std::string marker = std::string("<") + test.element + " value=\"";
            const size_t valueAt = crashed.find(marker) + marker.size();
            const size_t valueEnd = crashed.find('"', valueAt);
            // A value is edited where the file still reads as a document: before the
            // overwrite began, or after it ended.
            if ((written == 0 || written == save.overwrite.size()) && valueEnd < recordAt) {
                const size_t length = valueEnd - valueAt;
                edits.push_back({valueAt, length, std::string(length, 'h'), true});
                edits.push_back({valueAt, length, "hand", true});
            }
            const size_t byteAt = save.from + std::max<size_t>(written, 1) - 1;
            edits.push_back({byteAt, 1, crashed[byteAt] == 'h' ? "j" : "h", false});
            for (const Edit& edit : edits) {
                SCOPED_TRACE(std::string(change.name) + ", overwritten " + std::to_string(written) +
                             " of " + std::to_string(save.overwrite.size()) + " bytes, " +
                             std::to_string(edit.length) + " bytes at " + std::to_string(edit.at) +
                             " edited to " + std::to_string(edit.text.size()));
                std::string file = crashed;
                file.replace(edit.at, edit.length, edit.text);
                const size_t editedRecordAt = recordAt + edit.text.size() - edit.length;
                const std::string read = readAs(sandbox, file);
                EXPECT_NE(read, newDocument);
                EXPECT_EQ(read, readAs(sandbox, file.substr(0, editedRecordAt)));
                if (edit.isValue) {
                    EXPECT_NE(read.find(marker + edit.text + "\""), std::string::npos) << read;
                }
                const std::optional<Pellux::Util::SaveRecord> record =
                    Pellux::Util::findSaveRecord(file);
                ASSERT_TRUE(record.has_value());
                EXPECT_FALSE(record->whole);
                EXPECT_EQ(record->start, editedRecordAt);
            }
        }
    }
}

// Blocks of the overwrite that reach the disk out of order, as a power loss may leave them,
// still read as the new content; a block that holds a byte of neither voids the record.
TEST(SaveRecord, BlocksOfATornOverwriteMayArriveInAnyOrder) {
    Sandbox sandbox;
    const std::string a = "  <A value=\"1\"/>\n";
    const Change change{"growing", document(a + "  <B value=\"two\"/>\n"),
                        document(a + "  <B value=\"" + std::string(3000, 'y') + "\"/>\n"), " "};
    const SaveInPlace save = saveInPlaceOf(change);
    const std::string newDocument = readAs(sandbox, change.next);
    std::string file = change.old + save.appended;
    // Every other block written, from the last to the first, the first only half.
    std::vector<size_t> blockStarts;
    for (size_t at = save.from; at < save.from + save.overwrite.size(); at = (at / 512 + 1) * 512) {
        blockStarts.push_back(at);
    }
    ASSERT_GE(blockStarts.size(), 5u);
    for (size_t i = blockStarts.size(); i-- > 0;) {
        if (i % 2 == 1 || i == 0) {
            const size_t end =
                std::min(save.from + save.overwrite.size(), (blockStarts[i] / 512 + 1) * 512);
            const size_t length = i == 0 ? (end - blockStarts[i]) / 2 : end - blockStarts[i];
            file.replace(blockStarts[i], length,
                         save.overwrite.substr(blockStarts[i] - save.from, length));
        }
    }
    EXPECT_EQ(readAs(sandbox, file), newDocument);
    // A byte of neither, after the written part of a block.
    std::string foreign = file;
    foreign[blockStarts[2] + 3] = 'z';
    EXPECT_NE(readAs(sandbox, foreign), newDocument);
    EXPECT_FALSE(Pellux::Util::findSaveRecord(foreign)->whole);
}

TEST(SaveRecord, OnlyARecordThatASaveWroteIsTakenForOne) {
    Sandbox sandbox;
    const std::string old = document("  <A value=\"1\"/>\n");
    const std::string next = document("  <A value=\"2\"/>\n");
    const std::string record = saveRecordText(next, 0, next.size());
    std::string wrongChecksum = record;
    wrongChecksum.replace(wrongChecksum.find("crc=") + 4, 8, "00000000");
    std::string wrongLength = record;
    wrongLength.replace(wrongLength.find("new="), 4 + std::to_string(next.size()).size(),
                        "new=" + std::to_string(next.size() + 1));

    struct Case {
        const char* name;
        std::string file;
        // "old", "new", "unreadable", or "as written": the file parsed as it is, its
        // comments kept.
        const char* readAs;
    };
    const Case cases[] = {
        {"a whole record of the format without a proof", old + record, "new"},
        {"a record whose checksum fails", old + wrongChecksum, "old"},
        {"a record whose length is not its content's", old + wrongLength, "old"},
        {"a record with a comment after it", old + record + "<!-- later -->\n", "as written"},
        {"a hand-written comment that begins like a record",
         document("  <!--#save-record new=1 -->\n  <A value=\"1\"/>\n"), "as written"},
        {"a broken file with a marker inside",
         "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n<!--#save-record <A value=\"1\"/>\n",
         "unreadable"},
    };
    const std::string oldDocument = readAs(sandbox, old);
    const std::string newDocument = readAs(sandbox, next);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string read = readAs(sandbox, test.file);
        if (std::string(test.readAs) == "unreadable") {
            EXPECT_EQ(read, "<unreadable>");
        } else if (std::string(test.readAs) == "new") {
            EXPECT_EQ(read, newDocument);
        } else if (std::string(test.readAs) == "old") {
            EXPECT_EQ(read, oldDocument);
        } else {
            EXPECT_NE(read.find("<!--"), std::string::npos) << read;
            EXPECT_NE(read.find("<A value=\"1\"/>"), std::string::npos) << read;
        }
    }
}

TEST(SavedFile, KeepsTheOwnerOfAnotherUsersFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    Sandbox sandbox;
    sandbox.copyFixture("values-format-utf8.xml", "Personal.xml");
    ASSERT_EQ(chown(sandbox.file("Personal.xml").c_str(), 65534, 65534), 0);
    Module module(sandbox.path());
    ASSERT_EQ(module.setInteger("Printing/Margins/Top", 1), CFG_OK);
    struct stat status {};
    ASSERT_EQ(stat(sandbox.file("Personal.xml").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_NE(sandbox.read("Personal.xml").find("<Top value=\"1\"/>"), std::string::npos);
}

TEST(SavedFile, HardLinksAreKeptOnlyWhereNoOneElseMayWriteTheDirectory) {
    Sandbox sandbox;
    struct Case {
        const char* name;
        mode_t directoryMode;
        bool linksKept;
    };
    const Case cases[] = {
        {"a directory only its owner may write", 0755, true},
        {"a sticky directory everyone may write", 01777, false},
        {"a directory its group may write", 0775, false},
    };
    const std::string elsewhere = sandbox.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string directory =
            sandbox.file(std::string("d") + std::to_string(&test - cases));
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        ASSERT_EQ(chmod(directory.c_str(), test.directoryMode), 0);
        const std::string path = directory + "/Personal.xml";
        // The other name may be a file of the writer's anywhere, linked in by someone else.
        const std::string otherName = elsewhere + "/" + std::to_string(&test - cases) + ".xml";
        vemra_test::writeFile(otherName, configuration);
        ASSERT_EQ(link(otherName.c_str(), path.c_str()), 0);
        const vemra_test::FileState before = fileState(path);

        Module module(directory);
        ASSERT_EQ(module.setInteger("Printing/Top", 21), CFG_OK);
        EXPECT_EQ(module.getInteger("Printing/Top"), 21);
        const std::string saved = vemra_test::readFile(path);
        EXPECT_NE(saved.find("\"21\""), std::string::npos);
        if (test.linksKept) {
            EXPECT_EQ(fileState(path).inode, before.inode);
            EXPECT_EQ(vemra_test::readFile(otherName), saved) << "the link was split";
        } else {
            EXPECT_NE(fileState(path).inode, before.inode);
            EXPECT_EQ(vemra_test::readFile(otherName), configuration)
                << "written through a hard link someone else could have planted";
        }
        EXPECT_TRUE(vemra_test::parsesAsXml(saved));
    }
}

}  // namespace
