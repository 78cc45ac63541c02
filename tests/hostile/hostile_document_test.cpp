// Hostile documents: configuration files whose content was made by someone who wants the
// module to crash, hang, exhaust memory or read what an entity, a DTD or an inclusion names:
// expansion bombs, external entities and subsets, elements nested a hundred thousand deep,
// broken and unusual encodings, and a root element of another name. Whatever could hang or
// grow without bound runs in a watched child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness/hostile_calls.h"
#include "harness/process_helpers.h"

namespace {

using namespace vemra_test::hostile;

// ---------------------------------------------------------------------------------------
// Entities

// Expansion bombs: the classic nested one (in text content and in a value), and the flat one
// that libxml2's parser accepts as long as entities are not substituted (one entity of 100 KB
// referenced 100,000 times, 10 GB once expanded), in text content and in a value.
std::string flatEntityBomb(bool inValue) {
    // On disk the file stays small: 100,000 bytes of entity plus 100,000 references of five
    // characters make about 600 KB. Its size becomes a problem through expansion alone, which is
    // what the bounded run of the test observes.
    const std::string entity(100000, 'x');
    std::string references;
    // "&big;" has five characters, so this reserves exactly what the loop appends and the string
    // does not reallocate while it grows.
    references.reserve(5 * 100000);
    for (int i = 0; i < 100000; ++i) {
        references += "&big;";
    }
    // The same references go either into an attribute or into element content. In content a parser
    // can leave a reference standing as a node, but an attribute's value is defined with its
    // references replaced, so the two forms exercise different handling.
    const std::string setting =
        inValue ? "<Bomb value=\"" + references + "\"/>" : "<Bomb>text " + references + "</Bomb>";
    // Top is an ordinary setting next to the bomb. Asking for it shows that the whole file is
    // refused, not just the element that holds the references.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n<!ENTITY big \"" + entity +
           "\">\n]>\n<daxo_vemrakit>\n  <Printing>\n    <Margins>\n      <Top value=\"20\"/>\n"
           "    </Margins>\n    " +
           setting + "\n  </Printing>\n</daxo_vemrakit>\n";
}

// A hostile document or its reference, the malformed file, as a case of a table.
struct DocumentCase {
    const char* name;  // the case's name in the test's name
    // A function instead of a string, so that a large document is built when its test runs and not
    // when the tests are registered. It is a plain function pointer, so a lambda given here must
    // not capture anything.
    std::string (*content)();
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// DocumentCase. Without it a parameter would be printed as the raw bytes of the struct.
void PrintTo(const DocumentCase& test, std::ostream* stream) {
    *stream << test.name;
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique within a suite, so DocumentCase::name has to keep to that.
std::string caseName(const testing::TestParamInfo<DocumentCase>& info) {
    return info.param.name;
}

// A bomb fails as a malformed file (the last case) fails: every call on the file gives
// CFG_NOT_FOUND and no report, in bounded time and memory, and the file is left as it was.
class EntityBombs : public testing::TestWithParam<DocumentCase> {};

// The sandbox and the file's state are set up before the watched child starts, and the comparison
// happens after it has ended, so a write made by the child is noticed even if the child does not
// finish properly. Inside the child the calls run in turn on one module: reads, a query, a walk
// and, last, a write, which must not replace the unreadable file with a new one.
TEST_P(EntityBombs, FailLikeUnparseableFilesInBoundedMemory) {
    const DocumentCase& bomb = GetParam();
    {
        Sandbox sandbox;
        sandbox.write(personalFile, bomb.content());
        const vemra_test::FileState before = vemra_test::fileState(sandbox.file(personalFile));
        const ChildRun run = runWatched(
            [&] {
                Module module(sandbox.path());
                // Cleared after the module is created, so that the check at the end of the child
                // sees reports of the calls below and nothing from before.
                ReportLog::clear();
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Margins/Top", nullptr)),
                          "CFG_NOT_FOUND")
                    << "getValue of a plain key";
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Bomb", nullptr)),
                          "CFG_NOT_FOUND")
                    << "getValue of the bomb";
                int32_t flags = 0;
                EXPECT_EQ(statusName(query(module.handle(), "Printing/Bomb", &flags)),
                          "CFG_NOT_FOUND")
                    << "queryKey";
                EXPECT_EQ(statusName(walkFrom(module.handle(), "Printing").opened), "CFG_NOT_FOUND")
                    << "openChildren";
                EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                          "CFG_NOT_FOUND")
                    << "setValue";
                // front() is safe to write here although the list is expected to be empty: the
                // streamed message is evaluated only when the expectation fails, and then there is
                // at least one report.
                EXPECT_TRUE(ReportLog::messages().empty())
                    << "a call reported: " << ReportLog::messages().front();
            },
            30, 1024);
        expectCleanRun(run, bomb.name);
        vemra_test::expectUnchanged(before, sandbox.file(personalFile));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostileFileInput, EntityBombs,
    testing::Values(
        DocumentCase{"NestedBillionLaughs", [] { return fixture("hostile-entity-bomb.xml"); }},
        DocumentCase{"FlatInTextContent", [] { return flatEntityBomb(false); }},
        DocumentCase{"FlatInAValue", [] { return flatEntityBomb(true); }},
        DocumentCase{"MalformedFile",
                     [] {
                         // Printing is opened and never closed, so the root's end tag does not
                         // match. The file has no Bomb element, yet the same expectations hold for
                         // it, which makes it the yardstick for the bombs above.
                         return std::string(
                             "<?xml version=\"1.0\"?>\n<daxo_vemrakit><Printing><Margins><Top "
                             "value=\"20\"/></Margins></daxo_vemrakit>\n");
                     }}),
    caseName);

// A TCP listener on the loopback address that nothing should ever connect to.
class Listener {
  public:
    // The port is left at 0, so bind lets the system choose a free one and getsockname reads it
    // back; parallel test runs therefore do not compete for a fixed port. The calls depend on each
    // other in this order, and the first that fails ends the chain. ADD_FAILURE marks the test as
    // failed without stopping it; port_ then stays 0, and the destructor still closes a socket
    // that was opened.
    Listener() {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(socket_, 8) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback address";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    // The object owns its descriptor; a copy would close the same number a second time, perhaps
    // after it was given to something else.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (socket_ >= 0) {
            close(socket_);
        }
    }

    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    // True when someone connected (a connection waits to be accepted).
    bool wasContacted() const {
        // A listening socket becomes readable once a connection is queued. The system completes
        // connections by itself up to the backlog, so no accept call or thread is needed. The
        // timeout of 0 makes poll answer at once, so ask after the work that might connect is
        // done. If the socket could not be opened, poll ignores the negative descriptor and the
        // answer is false.
        pollfd pending{socket_, POLLIN, 0};
        return poll(&pending, 1, 0) == 1;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
};

// External entities, external subsets (local and remote), parameter entities and XInclude:
// nothing they name is ever loaded. No text the module gives out (paths, text content, values,
// attribute defaults of an external subset) and no saved file holds what they name; a saved
// file keeps the references; nobody connects to the remote addresses.
// The documents of the external-entity cases, in the order `cases` below gives them.
const char* const entityDocuments[] = {
    "EntitiesNamingEtcPasswd", "EntitiesNamingALocalFile", "ALocalExternalSubset",
    "ARemoteExternalSubsetAndParameterEntities", "AnExternalEntityInAValue"};

// The parameter is an index, not a document: the documents contain the listener's port and the
// sandbox's paths, which are known only while the test runs.
class ExternalEntities : public testing::TestWithParam<int> {};

TEST_P(ExternalEntities, NeverBringInTheFilesTheyName) {
    const std::string passwdMarker = "root:";
    // The test later looks for this marker in what the module gives out. Its absence there means
    // something only if the real file contains it, so the test stops here otherwise.
    ASSERT_NE(readFile("/etc/passwd").find(passwdMarker), std::string::npos);
    Listener listener;
    Sandbox sandbox;
    const std::string secret = "secret-marker-7f3a9c";
    sandbox.write("secret.txt", secret + "\n");
    // Loading this subset would show in two ways: fromdtd would be declared, and Probe would gain
    // a value that starts with the same marker as the password file. One search for the marker
    // therefore covers both.
    sandbox.write("external.dtd",
                  "<!ENTITY fromdtd SYSTEM \"file:///etc/passwd\">\n"
                  "<!ATTLIST Probe value CDATA \"root:from the external subset\">\n");
    const std::string text = fixture("hostile-external-entities.xml");
    // The same file once more, naming a file whose content the test knows.
    std::string local = text;
    // Each round searches from the beginning again, so the loop ends only because the path put in
    // does not itself contain the text searched for.
    for (std::string::size_type at; (at = local.find("/etc/passwd")) != std::string::npos;) {
        local.replace(at, std::strlen("/etc/passwd"), sandbox.file("secret.txt"));
    }
    // Shared by the two external-subset cases. It holds a reference amid text, a reference
    // standing alone, a remote one, an empty Probe for attribute defaults, and an inclusion. No
    // internal subset declares fromdtd; in a document with an external subset that is not a
    // well-formedness error, so these files still count as readable.
    const std::string body =
        "<daxo_vemrakit>\n"
        "  <Printing>\n"
        "    <Leak>lead &passwd; tail</Leak>\n"
        "    <Inner>&passwd;</Inner>\n"
        "    <Remote>lead &remote;</Remote>\n"
        "    <FromDtd>lead &fromdtd;</FromDtd>\n"
        "    <Probe/>\n"
        "    <xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" "
        "href=\"file:///etc/passwd\" parse=\"text\"/>\n"
        "  </Printing>\n"
        "</daxo_vemrakit>\n";
    const std::string entities =
        "  <!ENTITY passwd SYSTEM \"file:///etc/passwd\">\n"
        "  <!ENTITY remote SYSTEM \"" +
        listener.url("entity") + "\">\n";
    struct Case {
        const char* name;
        unsigned section;
        bool readable;  // an external entity in a value makes the file malformed
        std::string content;
    };
    // Whichever case is chosen, all five documents are built, and one is used. The section selects
    // the file it is written to: 0 the personal file, 1 Shared.xml. The remote case alone uses
    // section 1, so the shared file goes through the same checks.
    const std::vector<Case> cases = {
        {"entities naming /etc/passwd", 0, true, text},
        {"entities naming a local file", 0, true, local},
        {"a local external subset", 0, true,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit SYSTEM \"" +
             sandbox.file("external.dtd") + "\" [\n" + entities + "]>\n" + body},
        {"a remote external subset and parameter entities", 1, true,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit SYSTEM \"" + listener.url("subset.dtd") +
             "\" [\n" + entities + "  <!ENTITY % remoteParameters SYSTEM \"" +
             listener.url("parameters.dtd") + "\">\n" + "  %remoteParameters;\n]>\n" + body},
        {"an external entity in a value", 0, false,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n<!ENTITY secret SYSTEM \"" +
             sandbox.file("secret.txt") +
             "\">\n]>\n<daxo_vemrakit><Printing><Leak value=\"&secret;\"/></Printing>"
             "</daxo_vemrakit>\n"},
    };
    // This compares the counts, not the order. The parameter indexes both lists, one for the
    // test's name and one for its content, so a new case must take the same position in both.
    ASSERT_EQ(cases.size(), std::size(entityDocuments));
    const Case& test = cases[static_cast<size_t>(GetParam())];
    // A lambda, so that an early return or a failed ASSERT leaves just these steps: the question
    // whether anyone connected is still asked afterwards, in the unreadable case as well.
    const auto check = [&] {
        const std::string file = test.section == 0 ? personalFile : "Shared.xml";
        sandbox.write(file, test.content);
        Module module(sandbox.path());
        Walked walked = walkFrom(module.handle(), "Printing", test.section);
        EXPECT_EQ(statusName(walked.opened), statusName(test.readable ? CFG_OK : CFG_NOT_FOUND));
        if (!test.readable) {
            return;
        }
        // Guards the leak checks at the end, which would pass without proving anything if the walk
        // had produced nothing.
        EXPECT_GE(walked.paths.size(), 5u);
        // A document need not contain all of these paths. A read that does not succeed is passed
        // over, and the text of those that do joins the texts searched below.
        for (const char* path : {"Printing/Leak", "Printing/Plain", "Printing/Wrapped",
                                 "Printing/Included", "Printing/Probe"}) {
            std::string value;
            if (readText(module.handle(), path, &value, test.section) == CFG_OK) {
                walked.texts.push_back(value);
            }
        }
        // The body used for the external-subset cases has no Top element, so the number is checked
        // just where the document contains it.
        if (test.content.find("<Top value=\"20\"/>") != std::string::npos) {
            EXPECT_EQ(module.getInteger("Printing/Margins/Top", 0, test.section), 20);
        }
        if (test.content.find("<Probe/>") != std::string::npos) {
            // No attribute default from an external subset.
            ConfigKey probe = vemra_test::makeKey("Printing/Probe", test.section, Text);
            // The element exists but has no value, so the call succeeds with NoValue and does not
            // hand back this default. A default taken from the external subset would turn the type
            // into Text.
            probe.defaultText = "default";
            ConfigValue value{};
            ASSERT_EQ(statusName(table().getValue(module.handle(), &probe, &value)), "CFG_OK");
            EXPECT_EQ(value.type, NoValue);
            // Reached only when the expectation above has already failed. The text is copied into
            // the list before freeValue, so that the search below can still show what leaked.
            if (value.type == Text) {
                walked.texts.emplace_back(value.text);
                table().freeValue(module.handle(), &value);
            }
        }
        // A write saves the document: the entities must stay references there as well.
        EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Other", 1, test.section)),
                  "CFG_OK");
        // The saved document may still name /etc/passwd in its declarations. That is no leak,
        // which is why the search is for the marker from the file's content and not for its path.
        const std::string saved = sandbox.read(file);
        EXPECT_NE(saved.find("&passwd;"), std::string::npos) << "the reference is gone";
        walked.texts.push_back(saved);
        walked.texts.insert(walked.texts.end(), walked.paths.begin(), walked.paths.end());
        for (const std::string& seen : walked.texts) {
            EXPECT_EQ(seen.find(secret), std::string::npos) << "leaked into: " << shown(seen);
            EXPECT_EQ(seen.find(passwdMarker), std::string::npos)
                << "/etc/passwd leaked into: " << shown(seen);
        }
    };
    check();
    // Asked last, after the walk, the reads and the save, so a connection opened by any of them is
    // already waiting in the queue.
    EXPECT_FALSE(listener.wasContacted());
}

// Range leaves out its upper end: with five names the parameters are 0 to 4, which are valid
// indexes for both lists.
INSTANTIATE_TEST_SUITE_P(HostileFileInput, ExternalEntities,
                         testing::Range(0, static_cast<int>(std::size(entityDocuments))),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(entityDocuments[info.param]);
                         });

// ---------------------------------------------------------------------------------------
// Structure and encodings

std::string nestedElements(int depth, bool closed) {
    // A level takes seven characters, three to open and four to close; eight are reserved, and the
    // 64 cover the declaration and the root's tags, 54 characters. With closed false the root's
    // end tag meets open elements, so that form is malformed as well as deep.
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>";
    text.reserve(static_cast<size_t>(depth) * 8 + 64);
    for (int level = 0; level < depth; ++level) {
        text += "<a>";
    }
    if (closed) {
        for (int level = 0; level < depth; ++level) {
            text += "</a>";
        }
    }
    return text + "</daxo_vemrakit>\n";
}

// The closed form is well-formed XML, so it is its depth alone that makes it unreadable. Even the
// outermost key "a" must then be missing, since the file is refused as a whole. The key of 300
// segments takes the module's own path handling deep too. The write and the deletion run last in
// the child, and the bytes are compared afterwards.
TEST(HostileFileInput, NestingAHundredThousandLevelsDeepIsRefusedWithoutCrashing) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed elements" : "elements never closed");
        Sandbox sandbox;
        sandbox.write(personalFile, nestedElements(100000, closed));
        const std::string before = sandbox.read(personalFile);
        std::string deepKey = "a";
        for (int level = 1; level < 300; ++level) {
            deepKey += "/a";
        }
        const ChildRun run = runWatched([&] {
            Module module(sandbox.path());
            EXPECT_EQ(statusName(readText(module.handle(), "a", nullptr)),
                      statusName(CFG_NOT_FOUND))
                << "getValue";
            EXPECT_EQ(statusName(readText(module.handle(), deepKey, nullptr)),
                      statusName(CFG_NOT_FOUND))
                << "getValue of a deep key";
            int32_t flags = 0;
            EXPECT_EQ(statusName(query(module.handle(), "a/a", &flags)), statusName(CFG_NOT_FOUND))
                << "queryKey";
            EXPECT_EQ(statusName(walkFrom(module.handle(), "a").opened), statusName(CFG_NOT_FOUND))
                << "openChildren";
            EXPECT_EQ(statusName(setInteger(module.handle(), "a/b", 1)), statusName(CFG_NOT_FOUND))
                << "setValue";
            EXPECT_EQ(statusName(deleteKey(module.handle(), "a")), statusName(CFG_NOT_FOUND))
                << "deleteKey";
        });
        expectCleanRun(run, "a hundred thousand levels");
        EXPECT_EQ(sandbox.read(personalFile), before);
    }
}

// What counts as invalid is not fixed here: libxml2Reads is asked first, and its answer selects
// the expectations. The module may neither refuse a file that the parser accepts nor give out
// parts of one that it rejects.
TEST(HostileFileInput, InvalidUtf8IsRefusedOrReadExactlyAsLibxml2Decides) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>";
    // Stands before the bad bytes in the file, so a module that kept what was parsed up to the
    // error would still find Top and fail the test.
    const std::string sane = "<Sane><Top value=\"20\"/></Sane>";
    // Some literals are split right after an escape because a hexadecimal escape takes in all hex
    // digits that follow: without the break, the "b" after \xff would become part of the number.
    const std::vector<Case> cases = {
        {"a stray byte in a value", head + sane +
                                        "<Bad value=\"a\xff"
                                        "b\"/></daxo_vemrakit>"},
        {"a stray byte in a name", head + sane +
                                       "<B\xfe"
                                       "ad value=\"1\"/></daxo_vemrakit>"},
        {"a stray byte in text", head + sane +
                                     "<Bad>a\x80"
                                     "b</Bad></daxo_vemrakit>"},
        {"an overlong slash", head + sane + "<Bad value=\"\xc0\xaf\"/></daxo_vemrakit>"},
        {"an encoded surrogate", head + sane + "<Bad value=\"\xed\xa0\x80\"/></daxo_vemrakit>"},
        {"a sequence cut short", head + sane + "<Bad value=\"\xe2\x82\"/></daxo_vemrakit>"},
        {"a code point beyond Unicode", head + sane +
                                            "<Bad value=\"\xf4\x90\x80\x80\"/>"
                                            "</daxo_vemrakit>"},
        {"the file ends inside a sequence", head + sane + "</daxo_vemrakit>\xe2\x82"},
        {"Latin-1 bytes declared as UTF-8", head + sane +
                                                "<Bad value=\"M\xfc"
                                                "ller\"/>"
                                                "</daxo_vemrakit>"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.write(personalFile, test.bytes);
        const bool readable = libxml2Reads(sandbox.file(personalFile));
        Module module(sandbox.path());
        std::string value;
        const ConfigStatus sane = readText(module.handle(), "Sane/Top", &value);
        int32_t flags = 0;
        const ConfigStatus queried = query(module.handle(), "Sane/Top", &flags);
        const Walked walked = walkFrom(module.handle(), "Sane");
        if (readable) {
            EXPECT_EQ(statusName(sane), "CFG_OK");
            EXPECT_EQ(value, "20");
            EXPECT_EQ(statusName(queried), "CFG_OK");
            EXPECT_EQ(statusName(walked.opened), "CFG_OK");
            // The result is ignored on purpose: the call has to return, but what it gives for the
            // bad element is left open.
            readText(module.handle(), "Bad", &value);
        } else {
            EXPECT_EQ(statusName(sane), "CFG_NOT_FOUND");
            EXPECT_EQ(statusName(queried), "CFG_NOT_FOUND");
            EXPECT_EQ(statusName(walked.opened), "CFG_NOT_FOUND");
            EXPECT_EQ(statusName(setInteger(module.handle(), "Sane/Top", 1)), "CFG_NOT_FOUND");
            EXPECT_EQ(sandbox.read(personalFile), test.bytes) << "a refused file was changed";
        }
        // A second module decides the same.
        Module second(sandbox.path());
        EXPECT_EQ(statusName(readText(second.handle(), "Sane/Top", nullptr)),
                  statusName(readable ? CFG_OK : CFG_NOT_FOUND));
    }
}

TEST(HostileFileInput, Utf16FileWithByteOrderMarkIsReadAndStaysUtf16AfterAWrite) {
    for (const char* name : {"hostile-utf16le-bom.xml", "hostile-utf16be-bom.xml"}) {
        SCOPED_TRACE(name);
        Sandbox sandbox;
        sandbox.copyFixture(name, personalFile);
        {
            // The block ends the first module's life before the file is inspected. Both writes
            // happen inside it, one changing a number and one adding text beyond ASCII, so the
            // saved file must carry such characters through its encoding.
            Module module(sandbox.path());
            EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            EXPECT_EQ(module.getText("Printing/Name"),
                      "Gr\xc3\xbc\xc3\x9f"
                      "e");
            EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 42)),
                      "CFG_OK");
            EXPECT_EQ(statusName(setText(module.handle(), "Printing/Note",
                                         "Stra\xc3\x9f"
                                         "e \xe2\x82\xac")),
                      "CFG_OK");
        }
        const std::string saved = sandbox.read(personalFile);
        // Stops the test on a file too short for the checks below, which look at two bytes of byte
        // order mark and two bytes of the first character.
        ASSERT_GE(saved.size(), 4u);
        const std::string bom = saved.substr(0, 2);
        // The length is passed because a zero byte would otherwise end the literal. The mark alone
        // is not enough: the first "<" must also take two bytes in matching order. Either byte
        // order is accepted for both fixtures, so the test asks for UTF-16, not for the order the
        // file had.
        const bool littleEndian =
            bom == "\xff\xfe" && saved.compare(2, 2, std::string("<\0", 2)) == 0;
        const bool bigEndian = bom == "\xfe\xff" && saved.compare(2, 2, std::string("\0<", 2)) == 0;
        EXPECT_TRUE(littleEndian || bigEndian) << "the saved file is no longer UTF-16 with a BOM";
        EXPECT_TRUE(libxml2Reads(sandbox.file(personalFile)));
        // A fresh module has to take its values from the saved file, so these checks cover what
        // was written and not what the first module held in memory.
        Module reread(sandbox.path());
        EXPECT_EQ(reread.getInteger("Printing/Margins/Top"), 42);
        EXPECT_EQ(reread.getText("Printing/Name"),
                  "Gr\xc3\xbc\xc3\x9f"
                  "e");
        EXPECT_EQ(reread.getText("Printing/Note"),
                  "Stra\xc3\x9f"
                  "e \xe2\x82\xac");
    }
}

// Every call on a file whose root element is not this system's finds no key, and a write is
// refused with the root element's report: the file is never taken over.
class ForeignRoots : public testing::TestWithParam<DocumentCase> {};

// The body of every file of another root element.
const char foreignBody[] = "<Printing><Margins><Top value=\"20\"/></Margins></Printing>";

// Unlike the malformed files above, these parse, and the calls differ accordingly: queryKey
// succeeds and calls the key writable, although the write that follows is refused. Reads fall back
// to the caller's default or give CFG_NOT_FOUND.
TEST_P(ForeignRoots, HoldNoKeysAndRefuseWrites) {
    const DocumentCase& test = GetParam();
    {
        const std::string content = test.content();
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.write(personalFile, content);
        const vemra_test::FileState before = vemra_test::fileState(sandbox.file(personalFile));
        Module module(sandbox.path());
        ReportLog::clear();
        EXPECT_EQ(module.getInteger("Printing/Margins/Top", -5), -5) << "the key is not missing";
        EXPECT_EQ(module.getText("Printing/Margins/Top", "default"), "default");
        EXPECT_EQ(statusName(readAny(module.handle(), "Printing/Margins/Top")), "CFG_NOT_FOUND");
        // Starts at -1 so that the comparison below can hold only if the call really stored the
        // flags.
        int32_t flags = -1;
        EXPECT_EQ(statusName(query(module.handle(), "Printing/Margins/Top", &flags)), "CFG_OK");
        EXPECT_EQ(flags, KEY_WRITABLE);
        EXPECT_EQ(statusName(walkFrom(module.handle(), "Printing").opened), "CFG_NOT_FOUND");
        EXPECT_TRUE(ReportLog::messages().empty()) << "a read reported";
        EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                  "CFG_INVALID_ARGUMENT");
        // The whole list is compared: it was empty before the write, so the write must have made
        // exactly one report. The second write comes after this comparison because it could add a
        // report of its own.
        EXPECT_EQ(ReportLog::messages(),
                  std::vector<std::string>{vemra_test::boundaryReport(
                      63, "Error with arguments: Root element( daxo_vemrakit ) was not found!")});
        EXPECT_EQ(statusName(setText(module.handle(), "New", "x")), "CFG_INVALID_ARGUMENT");
        vemra_test::expectUnchanged(before, sandbox.file(personalFile));
    }
}

// The root must match exactly. Another case of the letters, a prefix or a namespace is enough to
// make it foreign: with xmlns="urn:other" the tag still reads daxo_vemrakit, and the file is
// refused all the same.
INSTANTIATE_TEST_SUITE_P(
    HostileFileInput, ForeignRoots,
    testing::Values(
        DocumentCase{"AnotherName", [] { return fixture("process-other-root.xml"); }},
        DocumentCase{"TheNameInOtherCase",
                     [] {
                         return "<?xml version=\"1.0\"?>\n<Daxo_Vemrakit>" +
                                std::string(foreignBody) + "</Daxo_Vemrakit>\n";
                     }},
        DocumentCase{"TheNameInADefaultNamespace",
                     [] {
                         return "<?xml version=\"1.0\"?>\n<daxo_vemrakit xmlns=\"urn:other\">" +
                                std::string(foreignBody) + "</daxo_vemrakit>\n";
                     }},
        DocumentCase{"TheNameWithAPrefix",
                     [] {
                         return "<?xml version=\"1.0\"?>\n<x:daxo_vemrakit xmlns:x=\"urn:other\">" +
                                std::string(foreignBody) + "</x:daxo_vemrakit>\n";
                     }}),
    caseName);

// A regression found by fuzzing: a file in a stateful encoding such as UTF-7 parses, but
// the saved form encodes its own markup, and no parser reads it any more.
TEST(HostileFileInput, WriteToAFileInAStatefulEncodingKeepsItReadable) {
    // Two outcomes are accepted for an encoding: the write succeeds and the new value can be read
    // back, or it fails and the bytes are as before. The test therefore does not depend on whether
    // the parser at hand supports the encoding.
    for (const char* encoding : {"UTF-7", "ISO-2022-KR", "HZ"}) {
        SCOPED_TRACE(encoding);
        Sandbox sandbox;
        sandbox.write(personalFile, std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                        "\"?>\n<daxo_vemrakit><Printing><Margins><Top "
                                        "value=\"20\"/></Margins></Printing></daxo_vemrakit>\n");
        const std::string before = sandbox.read(personalFile);
        Module module(sandbox.path());
        const ConfigStatus status = setInteger(module.handle(), "Printing/Margins/Top", 42);
        if (status == CFG_OK) {
            // The parser is asked directly before a new module reads the value, so an unreadable
            // file is told apart from a readable one that holds the wrong number.
            EXPECT_TRUE(libxml2Reads(sandbox.file(personalFile)))
                << "setValue succeeded and left a file nobody can read:\n"
                << shown(sandbox.read(personalFile));
            Module reread(sandbox.path());
            EXPECT_EQ(reread.getInteger("Printing/Margins/Top"), 42);
        } else {
            EXPECT_EQ(sandbox.read(personalFile), before) << "a failed write changed the file";
        }
    }
}

}  // namespace
