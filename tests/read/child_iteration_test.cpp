// Walking the configuration tree through the entry table: the order and the fields of the
// reported entries, iterators one level down, and entries passed back as keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

using namespace vemra_test;

namespace {

// What a host puts into fields that nextChild writes only in some cases.
constexpr int32_t kUntouchedType = 77;
// Recognised by its address, not its text: entry.contentText still pointing here means nextChild
// stored nothing. The array is static, so it must never reach std::free, and each reader of
// contentText compares the pointer before freeing.
char kUntouchedContent[] = "untouched content";
const char kUntouchedDefault[] = "untouched default";
constexpr int32_t kUntouchedDefaultInteger = 4242;

// Fills the record with recognisable values before a call to nextChild, so that a field the call
// leaves alone can be told from one it writes. Use a fresh record for each call; a reused one
// would carry values over from the previous child.
ConfigKey preparedEntry() {
    ConfigKey entry{};
    // Matches neither section the tests expect, 0 or 1, so an entry whose section was not written
    // fails the comparison.
    entry.section = 99;
    entry.path = nullptr;
    entry.defaultText = kUntouchedDefault;
    entry.defaultInteger = kUntouchedDefaultInteger;
    entry.contentText = kUntouchedContent;
    entry.valueType = kUntouchedType;
    return entry;
}

// An iterator handle, closed at the end of the scope.
class Iterator {
  public:
    Iterator() = default;
    // The destructor closes the handle, so a copy would close the same handle a second time.
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() {
        // The handle stays null when nothing was opened or the open failed without storing one.
        // Closing is then skipped, which lets tests declare an Iterator for an open that is
        // expected to fail.
        if (handle_ != nullptr) {
            EXPECT_EQ(table().closeChildren(handle_), CFG_OK);
        }
    }
    // Pass this to an open call only while the object is still empty: a handle stored over an
    // earlier one would leave the earlier one unclosed.
    ConfigIteratorHandle* out() { return &handle_; }
    ConfigIteratorHandle get() const { return handle_; }

  private:
    ConfigIteratorHandle handle_ = nullptr;
};

// One reported child, copied out of the entry record.
struct Reported {
    // An owned copy, so it stays valid after freeEntry has released the entry's own path.
    std::string path;
    uint32_t section = 0;
    // The record's valueType after the call: kUntouchedType when nextChild left it alone.
    int32_t valueType = kUntouchedType;
    // The contentText that nextChild stored, none when it left the field alone.
    std::optional<std::string> contentText;

    // Compares member by member. An expected entry therefore also states whether valueType and
    // contentText were left alone, not just which child was reported.
    bool operator==(const Reported&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Reported.
void PrintTo(const Reported& entry, std::ostream* stream) {
    *stream << "{" << entry.path << ", section " << entry.section << ", valueType "
            << entry.valueType << ", contentText "
            << (entry.contentText ? "'" + *entry.contentText + "'" : std::string("untouched"))
            << "}";
}

// Builds an expected entry of section 0. With the defaults it describes a child for which
// nextChild wrote neither valueType nor contentText; passing NoValue expects the type to be
// written and the text still left alone.
Reported personal(const std::string& path, int32_t valueType = kUntouchedType,
                  std::optional<std::string> contentText = std::nullopt) {
    return Reported{path, 0, valueType, std::move(contentText)};
}

// Steps `iterator` to its end, releasing what each entry holds. The end must hold: further
// calls keep giving the end and leave the record alone.
std::vector<Reported> drain(ConfigIteratorHandle iterator) {
    std::vector<Reported> reported;
    // Bounds the loop so that an iteration without an end fails instead of hanging. The end has to
    // come within 100 calls, which leaves room for at most 99 entries.
    for (int guard = 0; guard < 100; ++guard) {
        ConfigKey entry = preparedEntry();
        ConfigStatus status = table().nextChild(iterator, &entry);
        if (status == CFG_NO_MORE_CHILDREN) {
            for (int again = 0; again < 3; ++again) {
                // The snapshot is taken after the first end status, so the byte comparison covers
                // the repeated calls, pointers included.
                ConfigKey before = entry;
                EXPECT_EQ(table().nextChild(iterator, &entry), CFG_NO_MORE_CHILDREN);
                EXPECT_EQ(std::memcmp(&before, &entry, sizeof entry), 0)
                    << "the entry was written at the end";
            }
            return reported;
        }
        EXPECT_EQ(status, CFG_OK);
        // EXPECT_EQ only records the failure, and an ASSERT cannot be used in a function that
        // returns a value. Without this return the code below would read and release an entry that
        // was not filled in.
        if (status != CFG_OK) {
            return reported;
        }
        Reported child;
        child.path = entry.path != nullptr ? entry.path : "(null)";
        child.section = entry.section;
        child.valueType = entry.valueType;
        // A different address means nextChild stored a text of its own. The caller releases that
        // text with std::free, separately from the freeEntry call below.
        if (entry.contentText != kUntouchedContent) {
            // Building a std::string from a null pointer is undefined, so a stored null is
            // recorded as "(null)" and shows up in the comparison.
            child.contentText = entry.contentText != nullptr ? entry.contentText : "(null)";
            std::free(entry.contentText);
        }
        // Both sides are const char*, so this compares addresses: the default text must still be
        // the very pointer the host put there.
        EXPECT_EQ(entry.defaultText, kUntouchedDefault) << child.path;
        EXPECT_EQ(entry.defaultInteger, kUntouchedDefaultInteger) << child.path;
        // Comes last because child.path was copied from entry.path above, and the path must not be
        // read after its release.
        EXPECT_EQ(table().freeEntry(iterator, &entry), CFG_OK);
        reported.push_back(child);
    }
    ADD_FAILURE() << "the iteration does not end";
    return reported;
}

// Advances once and gives the path; the entry's texts are released.
std::string step(ConfigIteratorHandle iterator) {
    // Any status other than CFG_OK gives "(end)", so this helper does not tell an error from a
    // regular end; drain does.
    ConfigKey entry = preparedEntry();
    if (table().nextChild(iterator, &entry) != CFG_OK) {
        return "(end)";
    }
    std::string path = entry.path;
    if (entry.contentText != kUntouchedContent) {
        std::free(entry.contentText);
    }
    table().freeEntry(iterator, &entry);
    return path;
}

int hasChildren(ConfigIteratorHandle iterator) {
    // Starts as neither 0 nor 1, so a call that returns CFG_OK without writing the flag gives 7
    // and fails the comparisons in the tests.
    uint8_t flag = 7;
    EXPECT_EQ(table().currentHasChildren(iterator, &flag), CFG_OK);
    return flag;
}

std::vector<Reported> currentChildren(ConfigIteratorHandle iterator) {
    // Lives until the children have been drained into the returned vector and is closed after
    // that. The iterator passed in stays open and belongs to the caller.
    Iterator children;
    EXPECT_EQ(table().openCurrentChildren(iterator, children.out()), CFG_OK);
    return children.get() != nullptr ? drain(children.get()) : std::vector<Reported>{};
}

// Returns the status instead of checking it, since some tests expect CFG_NOT_FOUND. The key record
// is a local that is gone when this returns, while the iterator goes on being used.
ConfigStatus openChildren(const Module& module, const char* path, Iterator& iterator,
                          unsigned section = 0) {
    ConfigKey key = makeKey(path, section);
    return table().openChildren(module.handle(), &key, iterator.out());
}

struct IterationFixture : ::testing::Test {
    // The log is shared between tests, so it is emptied first; a later check that it is empty then
    // speaks for the current test alone.
    void SetUp() override { ReportLog::clear(); }
};

using ChildIteration = IterationFixture;
using OpenChildren = IterationFixture;
using NextChild = IterationFixture;

TEST_F(ChildIteration, ReportsTheChildrenOfTheExampleInDocumentOrder) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());
    Iterator printing;
    ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);

    // Elements without value and text get NoValue; the named value element keeps the host's.
    EXPECT_EQ(drain(printing.get()), (std::vector<Reported>{personal("Printing/Margins", NoValue),
                                                            personal("Printing/Duplex", NoValue),
                                                            personal("Printing/Paper size")}));
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(ChildIteration, CurrentChildHasChildrenOnlyAfterItWasReported) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());
    Iterator printing;
    ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);

    // Before the first step no child is current. Both calls must still return CFG_OK, which the
    // helpers check, and answer with 0 and an empty list.
    EXPECT_EQ(hasChildren(printing.get()), 0);
    EXPECT_EQ(currentChildren(printing.get()), std::vector<Reported>{});

    // From here each step changes which child is current, and the checks after it refer to that
    // child: Margins has two children, Duplex has none.
    ASSERT_EQ(step(printing.get()), "Printing/Margins");
    EXPECT_EQ(hasChildren(printing.get()), 1);
    EXPECT_EQ(currentChildren(printing.get()),
              (std::vector<Reported>{personal("Printing/Margins/Top"),
                                     personal("Printing/Margins/Left")}));
    // Opening the children does not move the iterator it was opened from.
    EXPECT_EQ(hasChildren(printing.get()), 1);

    ASSERT_EQ(step(printing.get()), "Printing/Duplex");
    EXPECT_EQ(hasChildren(printing.get()), 0);
    EXPECT_EQ(currentChildren(printing.get()), std::vector<Reported>{});

    ASSERT_EQ(step(printing.get()), "Printing/Paper size");
    EXPECT_EQ(hasChildren(printing.get()), 0);
    ASSERT_EQ(step(printing.get()), "(end)");
}

TEST_F(ChildIteration, EntryPassedBackAsKeyAddressesTheChild) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    Module module(sandbox.path());
    Iterator printing;
    ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);
    ASSERT_EQ(step(printing.get()), "Printing/Margins");
    Iterator margins;
    ASSERT_EQ(table().openCurrentChildren(printing.get(), margins.out()), CFG_OK);

    ConfigKey top = preparedEntry();
    ASSERT_EQ(table().nextChild(margins.get(), &top), CFG_OK);
    // nextChild leaves the type of this child at the host's value, so the type to read has to be
    // set before the entry can serve as a key.
    top.valueType = Integer;
    ValueRead read = readValue(module.handle(), top);
    EXPECT_EQ(read.status, CFG_OK);
    EXPECT_EQ(read.record.type, Integer);
    EXPECT_EQ(read.record.integer, 20);
    // Released only after the read, because the read uses the entry's path as its key.
    table().freeEntry(margins.get(), &top);

    // Moves past Duplex so that the next call reports the named value element. Its path
    // "Printing/Paper size" works as a key for reading, although the same path cannot be opened
    // for iteration.
    ASSERT_EQ(step(printing.get()), "Printing/Duplex");
    ConfigKey paperSize = preparedEntry();
    ASSERT_EQ(table().nextChild(printing.get(), &paperSize), CFG_OK);
    paperSize.valueType = Text;
    read = readValue(module.handle(), paperSize);
    EXPECT_EQ(read.status, CFG_OK);
    EXPECT_EQ(read.text, "A4");
    table().freeEntry(printing.get(), &paperSize);
}

TEST_F(ChildIteration, SectionComesFromTheConfigurationFileName) {
    struct Row {
        const char* directory;  // below the sandbox, "" for the sandbox itself
        const char* file;
        const char* element;
        unsigned section;
    };
    // The start of the file name decides: Personal.Shared.xml gives 0 although it contains
    // "Shared", and Shared.Printing.xml gives 1 inside a directory called PersonalSettings. The
    // directory rows guard against matching on the whole path.
    for (const Row& row :
         {Row{"", "Personal.Printing.xml", "Printing", 0}, Row{"", "Shared.xml", "Printing", 1},
          Row{"", "Personal.Shared.xml", "Shared", 0},
          Row{"SharedSettings", "Personal.xml", "Printing", 0},
          Row{"Shared.Printing", "Personal.Printing.xml", "Printing", 0},
          Row{"PersonalSettings", "Shared.Printing.xml", "Printing", 1}}) {
        SCOPED_TRACE(std::string(row.directory) + "/" + row.file);
        Sandbox sandbox;
        std::string directory = sandbox.path();
        if (*row.directory != '\0') {
            directory += std::string("/") + row.directory;
            ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        }
        writeFile(directory + "/" + row.file,
                  std::string("<?xml version=\"1.0\"?>\n<daxo_vemrakit><") + row.element +
                      "><X value=\"31\"/></" + row.element + "></daxo_vemrakit>\n");
        Module module(directory);
        Iterator iterator;
        ASSERT_EQ(openChildren(module, row.element, iterator, row.section), CFG_OK);

        ConfigKey entry = preparedEntry();
        ASSERT_EQ(table().nextChild(iterator.get(), &entry), CFG_OK);
        // preparedEntry put 99 here, so a match shows that nextChild wrote the section itself.
        EXPECT_EQ(entry.section, row.section);
        EXPECT_EQ(std::string(entry.path), std::string(row.element) + "/X");
        // So the entry, passed back, reads from the file it came from.
        entry.valueType = Integer;
        ValueRead read = readValue(module.handle(), entry);
        EXPECT_EQ(read.status, CFG_OK);
        EXPECT_EQ(read.record.integer, 31);
        table().freeEntry(iterator.get(), &entry);
    }
}

TEST_F(ChildIteration, TextIsNeverReportedButGivesTheEntryItsContent) {
    Sandbox sandbox;
    sandbox.copyFixture("values-iteration.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator notes;
    ASSERT_EQ(openChildren(module, "Notes", notes), CFG_OK);

    // The next child is `path` with the text content `content`; valueType stays the host's.
    const auto expectNextWithContent = [&](const char* path, const char* content) {
        ConfigKey entry = preparedEntry();
        ASSERT_EQ(table().nextChild(notes.get(), &entry), CFG_OK);
        EXPECT_STREQ(entry.path, path);
        EXPECT_EQ(entry.valueType, kUntouchedType);
        // An ASSERT, since going on would hand the static array to std::free below. In a lambda it
        // returns from the lambda only, and the test itself continues.
        ASSERT_NE(entry.contentText, kUntouchedContent);
        EXPECT_STREQ(entry.contentText, content);
        std::free(entry.contentText);
        table().freeEntry(notes.get(), &entry);
    };
    // The whole text content, descendants included, in UTF-8.
    expectNextWithContent("Notes/Note", "Hello w\xC3\xB6rld deep end");

    // Note is current, as the lambda advanced the same iterator. Its text was reported as a single
    // content including the "deep" of Inner, yet the elements inside it are still children of
    // their own.
    EXPECT_EQ(hasChildren(notes.get()), 1);
    EXPECT_EQ(currentChildren(notes.get()),
              (std::vector<Reported>{personal("Notes/Note/Inner", kUntouchedType, "deep"),
                                     personal("Notes/Note/Last")}));

    // Text alone is no child.
    expectNextWithContent("Notes/Plain", "only text");
    EXPECT_EQ(hasChildren(notes.get()), 0);
    EXPECT_EQ(currentChildren(notes.get()), std::vector<Reported>{});
}

TEST_F(ChildIteration, CommentsAndProcessingInstructionsAreReportedWithoutValue) {
    Sandbox sandbox;
    sandbox.copyFixture("values-iteration.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator mixed;
    // In libxml2 a comment node is named "comment" and a processing instruction carries its target
    // as name. These names become the last part of the reported paths, as in Mixed/comment and
    // Mixed/editor.
    ASSERT_EQ(openChildren(module, "Mixed", mixed), CFG_OK);
    EXPECT_EQ(
        drain(mixed.get()),
        (std::vector<Reported>{personal("Mixed/A"), personal("Mixed/comment", NoValue),
                               personal("Mixed/B", NoValue), personal("Mixed/editor", NoValue)}));
}

TEST_F(ChildIteration, ChildNamedLikeTheRootEndsTheIteration) {
    Sandbox sandbox;
    sandbox.copyFixture("values-iteration.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator stop;
    ASSERT_EQ(openChildren(module, "Stop", stop), CFG_OK);
    // drain also repeats the call after the end, so the iterator must stay at its end and not move
    // on past the child that stopped it.
    EXPECT_EQ(drain(stop.get()), std::vector<Reported>{personal("Stop/Before")});
    // The end leaves the last reported child current.
    EXPECT_EQ(hasChildren(stop.get()), 0);
}

// Every child below the iterator's element, depth first through currentHasChildren and
// openCurrentChildren, which must agree: a child has children exactly when some are reported.
std::vector<Reported> walk(ConfigIteratorHandle iterator, int depth = 0) {
    std::vector<Reported> reported;
    // The first call has depth 0, so depths up to 10 are walked and depth 11 fails. This stops a
    // recursion in which a child leads back to itself.
    if (depth > 10) {
        ADD_FAILURE() << "the walk goes deeper than the file";
        return reported;
    }
    for (;;) {
        ConfigKey entry = preparedEntry();
        const ConfigStatus status = table().nextChild(iterator, &entry);
        if (status != CFG_OK) {
            EXPECT_EQ(status, CFG_NO_MORE_CHILDREN);
            return reported;
        }
        Reported child;
        child.path = entry.path;
        child.section = entry.section;
        child.valueType = entry.valueType;
        if (entry.contentText != kUntouchedContent) {
            child.contentText = entry.contentText;
            std::free(entry.contentText);
        }
        table().freeEntry(iterator, &entry);
        reported.push_back(child);

        // Asked before the children are opened and compared with what the walk below really finds.
        const int flagged = hasChildren(iterator);
        Iterator below;
        EXPECT_EQ(table().openCurrentChildren(iterator, below.out()), CFG_OK);
        // Runs for a child without children too: the first nextChild on its handle must then give
        // CFG_NO_MORE_CHILDREN, as any other status fails the check above.
        const std::vector<Reported> children = walk(below.get(), depth + 1);
        EXPECT_EQ(flagged, children.empty() ? 0 : 1) << child.path;
        // Descendants follow their parent directly and come before its next sibling, so
        // Entities/Greeting/Child is expected between Entities/Greeting and Entities/Branch.
        reported.insert(reported.end(), children.begin(), children.end());
    }
}

TEST_F(ChildIteration, EntityReferencesAreTextAndNoWayIntoTheDeclarations) {
    Sandbox sandbox;
    sandbox.copyFixture("values-entities.xml", "Personal.xml");
    Module module(sandbox.path());
    Iterator entities;
    ASSERT_EQ(openChildren(module, "Entities", entities), CFG_OK);

    // No declaration, comment or instruction of the document type is reported, and an element
    // whose only content is a reference has no children.
    EXPECT_EQ(walk(entities.get()), (std::vector<Reported>{
                                        personal("Entities/Greeting"),
                                        personal("Entities/Greeting/Child"),
                                        personal("Entities/Branch", NoValue),
                                        personal("Entities/Branch/After"),
                                        personal("Entities/Branch/comment", NoValue),
                                        personal("Entities/Branch/editor", NoValue),
                                        personal("Entities/Word", NoValue),
                                        personal("Entities/Lead", kUntouchedType, "lead hello"),
                                        personal("Entities/Lead/Below"),
                                    }));
    // The streamed part is evaluated only when the expectation fails, that is when the log has a
    // first message to index.
    EXPECT_TRUE(ReportLog::messages().empty()) << ReportLog::messages()[0];

    // Lookups pass references by as well: what an entity holds is no key, and the values
    // around and in references read as libxml2 expands them.
    EXPECT_EQ(module.getText("Entities/Greeting"), "hello world");
    EXPECT_EQ(module.getInteger("Entities/Lead/Below"), 4);
    EXPECT_EQ(module.getInteger("Entities/Branch/After"), 2);
    for (const char* notAKey :
         {"Entities/Branch/Inner", "Entities/Greeting/word", "Entities/Word/word"}) {
        SCOPED_TRACE(notAKey);
        // A key that does not exist still answers KEY_WRITABLE, so the query alone proves little.
        // The default 7 coming back and the failed open show that nothing was found.
        EXPECT_EQ(module.query(notAKey), KEY_WRITABLE);
        EXPECT_EQ(module.getInteger(notAKey, 7), 7);
        Iterator none;
        EXPECT_EQ(openChildren(module, notAKey, none), CFG_NOT_FOUND);
    }
    EXPECT_TRUE(ReportLog::messages().empty()) << ReportLog::messages()[0];
}

TEST_F(ChildIteration, ElementsInANamespaceAreNoSettingsAndAreNotReported) {
    // No key addresses an element in a namespace; reported under its local name, it would
    // hand out the key of another element.
    Sandbox sandbox;
    // The prefixed Duplex stands before the plain one on purpose. Reported by its local name it
    // would give Printing/Duplex, and reading that key returns "plain", not "foreign". Mode has no
    // prefix but is in a namespace through its own default declaration.
    sandbox.write("Personal.xml",
                  "<?xml version=\"1.0\"?>\n<daxo_vemrakit xmlns:x=\"urn:x\"><Printing>"
                  "<x:Duplex value=\"foreign\"/><Duplex value=\"plain\"/>"
                  "<Mode xmlns=\"urn:d\" value=\"default namespace\"/>"
                  "<x:Group><Inner value=\"1\"/></x:Group>"
                  "<OnlyForeign><x:A value=\"2\"/></OnlyForeign>"
                  "<x:twoValuesNode name=\"Paper size\" value=\"A4\"/>"
                  "</Printing></daxo_vemrakit>\n");
    Module module(sandbox.path());
    Iterator printing;
    ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);
    // walk also checks the flag of OnlyForeign: its one child is in a namespace, so it must count
    // as having no children.
    EXPECT_EQ(walk(printing.get()),
              (std::vector<Reported>{personal("Printing/Duplex"),
                                     personal("Printing/OnlyForeign", NoValue)}));
    EXPECT_EQ(module.getText("Printing/Duplex"), "plain");
    // Nor does a named value element in a namespace name a key that reads find.
    EXPECT_EQ(module.getText("Printing/Paper size"), "<none>");
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(OpenChildren, MissingKeyIsNotFoundWithoutReport) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    sandbox.copyFixture("values-root-only.xml", "Personal.xml");
    Module module(sandbox.path());

    // A named value element is no element to open.
    for (const char* path :
         {"Printing/Nope", "Printing/Paper size", "Printing/Duplex/Below", "Nope"}) {
        SCOPED_TRACE(path);
        ConfigKey key = makeKey(path);
        // A non-null value that is no iterator, used to show that a failed open leaves the output
        // alone. A plain handle is used instead of Iterator, whose destructor would try to close
        // the marker.
        auto marker = reinterpret_cast<ConfigIteratorHandle>(&key);
        ConfigIteratorHandle iterator = marker;
        EXPECT_EQ(table().openChildren(module.handle(), &key, &iterator), CFG_NOT_FOUND);
        EXPECT_EQ(iterator, marker);
    }
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(ChildIteration, CharacterDataSectionIsAChildThatIsNotReported) {
    // A character data section is no text node: its element has children. It has no name
    // either, so no key path stands for it and the walk passes over it.
    struct Case {
        const char* element;
        // The expected flag, stated separately because here it may be 1 while no child is
        // reported. walk demands that the two agree, so it cannot be used for these cases.
        int hasChildren;
        Reported entry;
    };
    // Character data alone gives NoValue and no content text, even when it is a single space.
    // After a text node it joins the content, so "lead" and "raw" give "leadraw". With a value
    // attribute neither field is written.
    const Case cases[] = {
        {"<Data><![CDATA[raw <text> & more]]></Data>", 1, personal("Box/Data", NoValue)},
        {"<Data><![CDATA[ ]]></Data>", 1, personal("Box/Data", NoValue)},
        {"<Data>lead<![CDATA[raw]]></Data>", 1, personal("Box/Data", kUntouchedType, "leadraw")},
        {"<Data value=\"1\"><![CDATA[raw]]><!--note--></Data>", 1, personal("Box/Data")},
        {"<Data>text only</Data>", 0, personal("Box/Data", kUntouchedType, "text only")},
        {"<Data/>", 0, personal("Box/Data", NoValue)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.element);
        Sandbox sandbox;
        sandbox.write("Personal.xml", std::string("<?xml version=\"1.0\"?>\n<daxo_vemrakit><Box>") +
                                          test.element + "</Box></daxo_vemrakit>\n");
        Module module(sandbox.path());
        Iterator box;
        ASSERT_EQ(openChildren(module, "Box", box), CFG_OK);
        ConfigKey entry = preparedEntry();
        ASSERT_EQ(table().nextChild(box.get(), &entry), CFG_OK);
        Reported child{entry.path, entry.section, entry.valueType, std::nullopt};
        if (entry.contentText != kUntouchedContent) {
            child.contentText = entry.contentText;
            std::free(entry.contentText);
        }
        EXPECT_EQ(table().freeEntry(box.get(), &entry), CFG_OK);
        EXPECT_EQ(child, test.entry);
        EXPECT_EQ(hasChildren(box.get()), test.hasChildren);
        const std::vector<Reported> below = currentChildren(box.get());
        // Only the case with a comment in its element has something to report below Data; in the
        // others the list is empty whatever the flag says.
        const bool comment = std::string(test.element).find("<!--") != std::string::npos;
        EXPECT_EQ(below, comment ? std::vector<Reported>{personal("Box/Data/comment", NoValue)}
                                 : std::vector<Reported>{});
    }
    EXPECT_TRUE(ReportLog::messages().empty());
}

TEST_F(NextChild, PathIsAFreshAllocationThatOutlivesIteratorAndModule) {
    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    // Declared outside the block so that the entries are still there once the iterator and the
    // module are gone.
    ConfigKey first = preparedEntry();
    ConfigKey second = preparedEntry();
    {
        Module module(sandbox.path());
        Iterator printing;
        ASSERT_EQ(openChildren(module, "Printing", printing), CFG_OK);
        ASSERT_EQ(table().nextChild(printing.get(), &first), CFG_OK);
        ASSERT_EQ(table().nextChild(printing.get(), &second), CFG_OK);
        // Both entries are held at once, so equal addresses would mean a buffer that the second
        // call reuses.
        EXPECT_NE(first.path, second.path);
        // Destroys the module while the iterator is still open. The iterator closes at the end of
        // the block, and its destructor expects CFG_OK even then.
        module.destroy();
    }
    EXPECT_STREQ(first.path, "Printing/Margins");
    EXPECT_STREQ(second.path, "Printing/Duplex");
    // Any non-null handle releases an entry.
    EXPECT_EQ(table().freeEntry(&first, &first), CFG_OK);
    EXPECT_EQ(table().freeEntry(&second, &second), CFG_OK);
}

}  // namespace
