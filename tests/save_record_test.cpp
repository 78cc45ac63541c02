// Below the entry table: every state that a save in place passes through, as a crash or a
// torn write could leave it (the record appended up to any byte, the new content written over
// the old up to any byte, the file cut), is read by the module's parser as exactly the old or
// exactly the new document; and nothing but a record that a save wrote is taken for one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_document.h"
#include "config/document_save.h"
#include "support/process_helpers.h"
#include "support/sandbox.h"
#include "support/save_record.h"

namespace {

using Pellux::Util::saveRecordText;
using vemra_test::Sandbox;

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

        // The range the save rewrites: all but the common start, and where the length stays,
        // the common end.
        size_t from = 0;
        while (from < std::min(old.size(), next.size()) && old[from] == next[from]) {
            ++from;
        }
        size_t to = next.size();
        while (old.size() == next.size() && to > from && old[to - 1] == next[to - 1]) {
            --to;
        }
        std::string appended;
        while (old.size() + appended.size() < next.size()) {
            appended += change.blank;
        }
        appended += saveRecordText(next, from, to);

        // The record appended up to each of its bytes: the old document until it is whole.
        for (size_t length = 0; length <= appended.size(); ++length) {
            SCOPED_TRACE("appended " + std::to_string(length) + " bytes");
            const bool whole = length == appended.size();
            ASSERT_EQ(readAs(sandbox, old + appended.substr(0, length)),
                      whole ? newDocument : oldDocument);
        }
        // The new content written over the old up to each byte, and where the file shrinks,
        // blanks over the old bytes beyond its new end: the new document throughout.
        std::string overwrite = next.substr(from, to - from);
        while (next.size() + (overwrite.size() - (to - from)) < old.size()) {
            overwrite += change.blank;
        }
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
        {"a whole record", old + record, "new"},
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

}  // namespace
