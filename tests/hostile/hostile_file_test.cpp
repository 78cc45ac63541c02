// Configuration files written by someone hostile: an entity-expansion bomb, entities and DTDs
// that name local files and network addresses, a root element of another name. Parsing must
// never load anything from outside the file, and a bomb must fail like any malformed file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::table;

// The statuses of every kind of call on a key of a file, and the reports they made.
struct Outcomes {
    ConfigStatus read;
    ConfigStatus query;
    ConfigStatus open;
    ConfigStatus write;
    std::vector<std::string> reports;
};

Outcomes callEverything(const Module& module, const char* path) {
    // The report log is shared by the whole process. Clearing it here means the reports collected
    // below come from these four calls alone.
    ReportLog::clear();
    Outcomes outcomes;
    // One key serves all four calls. It holds the path as a plain pointer, so the caller's text
    // has to outlive this function's work.
    ConfigKey key = makeKey(path, 0, Text);
    key.defaultText = "default";
    ConfigValue value{};
    outcomes.read = table().getValue(module.handle(), &key, &value);
    // Only a successful read that gave a text has something to hand back; the other value types
    // need no release.
    if (outcomes.read == CFG_OK && value.type == Text) {
        table().freeValue(module.handle(), &value);
    }
    int32_t flags = 0;
    outcomes.query = table().queryKey(module.handle(), &key, &flags);
    ConfigIteratorHandle iterator = nullptr;
    outcomes.open = table().openChildren(module.handle(), &key, &iterator);
    // An iterator exists only after a successful open, so it is closed only then.
    if (outcomes.open == CFG_OK) {
        table().closeChildren(iterator);
    }
    ConfigValue written{};
    written.type = Integer;
    written.integer = 1;
    // The write comes last, so the three statuses before it describe the file as it was given.
    outcomes.write = table().setValue(module.handle(), &key, &written);
    outcomes.reports = ReportLog::messages();
    return outcomes;
}

TEST(HostileFile, EntityBombFailsAsAMalformedFileDoes) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The second file closes the root while Printing is still open, which no XML parser accepts.
    // The same expectations run on both files, which is how the bomb is held to the behaviour of
    // an ordinary broken file.
    const Case cases[] = {
        {"entity-expansion bomb", vemra_test::fixture("process-entity-bomb.xml")},
        {"malformed file", "<?xml version=\"1.0\"?>\n<daxo_vemrakit><Printing></daxo_vemrakit>\n"},
    };
    for (const Case& file : cases) {
        SCOPED_TRACE(file.name);
        Sandbox sandbox;
        sandbox.write("Personal.xml", file.content);
        // Recorded before the module exists, so a change made while it is created would show as
        // well.
        const vemra_test::FileState before = fileState(sandbox.file("Personal.xml"));
        Module module(sandbox.path());
        const Outcomes outcomes = callEverything(module, "Printing");
        EXPECT_EQ(outcomes.read, CFG_NOT_FOUND);
        EXPECT_EQ(outcomes.query, CFG_NOT_FOUND);
        EXPECT_EQ(outcomes.open, CFG_NOT_FOUND);
        EXPECT_EQ(outcomes.write, CFG_NOT_FOUND);
        // A file that cannot be parsed counts as holding nothing, and the calls say so by status
        // without a report.
        EXPECT_TRUE(outcomes.reports.empty());
        expectUnchanged(before, sandbox.file("Personal.xml"));
    }
}

// A TCP listener on the loopback address that nothing should ever connect to.
class Listener {
  public:
    Listener() {
        // The address below is zeroed, so its port is 0 and the system picks a free one at bind.
        // Parallel runs therefore do not compete for a fixed port.
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The conditions run from left to right and stop at the first failure. getsockname
        // overwrites the address with the port the system chose, and for that it needs the length
        // by pointer.
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(socket_, 8) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // A fatal assertion cannot be used in a constructor, so the failure is recorded and
            // the port stays 0.
            ADD_FAILURE() << "cannot listen on the loopback address";
            return;
        }
        // The port arrives in network byte order and has to be turned round before it is printed
        // into a URL.
        port_ = ntohs(address.sin_port);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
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
        // The timeout of 0 makes this a glance, not a wait. The kernel completes a connection by
        // itself and queues it, so a visitor makes the socket readable although accept is never
        // called here.
        pollfd pending{socket_, POLLIN, 0};
        return poll(&pending, 1, 0) == 1;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
};

// Every text the module gives out for the children below `path`: paths, text contents, and
// the values read at each child's path.
void collectTexts(Module& module, ConfigIteratorHandle iterator, std::vector<std::string>& texts) {
    for (;;) {
        ConfigKey entry = makeKey(nullptr);
        // The end of the children and a failure both end the loop, so a walk that breaks off early
        // yields fewer texts; the caller checks the number.
        if (table().nextChild(iterator, &entry) != CFG_OK) {
            return;
        }
        // The path is copied because freeEntry below releases what the entry holds, and the path
        // is needed after that.
        const std::string path = entry.path;
        texts.push_back(path);
        if (entry.contentText != nullptr) {
            texts.emplace_back(entry.contentText);
            // The content text is released separately with free, before freeEntry deals with the
            // rest of the entry.
            free(entry.contentText);
        }
        table().freeEntry(iterator, &entry);
        texts.push_back(module.getText(path, "", entry.section));
        uint8_t hasChildren = 0;
        if (table().currentHasChildren(iterator, &hasChildren) == CFG_OK && hasChildren != 0) {
            // The iterator for the level below belongs to the child just visited, so the descent
            // happens before the loop moves on to the next one.
            ConfigIteratorHandle below = nullptr;
            if (table().openCurrentChildren(iterator, &below) == CFG_OK) {
                collectTexts(module, below, texts);
                table().closeChildren(below);
            }
        }
    }
}

TEST(HostileFile, ExternalEntitiesAndDtdsAreNeverLoaded) {
    const std::string secret = "root:";
    // Without this check the test would prove nothing on a system whose file lacks the marker,
    // since a leak could not be recognised.
    ASSERT_NE(vemra_test::readFile("/etc/passwd").find(secret), std::string::npos);
    Listener listener;
    Sandbox sandbox;
    // The subset tries two ways in: an entity that names a local file, and a default for the value
    // attribute of Probe that carries the marker itself.
    sandbox.write("external.dtd",
                  "<!ENTITY fromdtd SYSTEM \"file:///etc/passwd\">\n"
                  "<!ATTLIST Probe value CDATA \"root:from the external subset\">\n");
    // Each element tries another route: an entity with text before it, an entity alone, a remote
    // entity, an entity from the external subset, an attribute default and an XInclude.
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
    // The personal file names a local external subset, the shared one a remote one.
    sandbox.write("Personal.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit SYSTEM \"" +
                                      sandbox.file("external.dtd") + "\" [\n" + entities + "]>\n" +
                                      body);
    sandbox.write("Shared.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit SYSTEM \"" +
                                    listener.url("subset.dtd") + "\" [\n" + entities +
                                    "  <!ENTITY % remoteParameters SYSTEM \"" +
                                    listener.url("parameters.dtd") + "\">\n" +
                                    "  %remoteParameters;\n]>\n" + body);

    // Section 0 reads Personal.xml and section 1 reads Shared.xml, as the choice of the saved file
    // further down shows.
    for (unsigned section : {0u, 1u}) {
        SCOPED_TRACE(section == 0 ? "local external subset" : "remote external subset");
        Module module(sandbox.path());
        ConfigKey printing = makeKey("Printing", section);
        ConfigIteratorHandle iterator = nullptr;
        // The file has to stay usable: unresolved references are no reason to refuse it.
        ASSERT_EQ(table().openChildren(module.handle(), &printing, &iterator), CFG_OK);
        std::vector<std::string> texts;
        collectTexts(module, iterator, texts);
        table().closeChildren(iterator);
        // Makes sure that the loop below has something to examine, since an empty list would pass
        // without a single comparison.
        EXPECT_GE(texts.size(), 6u);
        for (const std::string& text : texts) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text.substr(0, 200);
        }
        // No attribute default from an external subset.
        ConfigKey probe = makeKey("Printing/Probe", section, Text);
        probe.defaultText = "default";
        ConfigValue value{};
        ASSERT_EQ(table().getValue(module.handle(), &probe, &value), CFG_OK);
        // The element exists but has no value attribute. NoValue shows that neither the subset's
        // default nor the key's own default was put in its place.
        EXPECT_EQ(value.type, NoValue);

        // Saved back, the file still holds references, not what they name.
        ASSERT_EQ(module.setInteger("Printing/Other", 1, section), CFG_OK);
        const std::string saved = sandbox.read(section == 0 ? "Personal.xml" : "Shared.xml");
        EXPECT_EQ(saved.find(secret), std::string::npos);
        EXPECT_NE(saved.find("&passwd;"), std::string::npos);
    }
    // Asked once both sections have been read and saved, so one check covers every attempt.
    EXPECT_FALSE(listener.wasContacted());
}

TEST(HostileFile, RootElementOfAnotherNameHoldsNoKeys) {
    Sandbox sandbox;
    sandbox.copyFixture("process-other-root.xml", "Personal.xml");
    const vemra_test::FileState before = fileState(sandbox.file("Personal.xml"));
    Module module(sandbox.path());
    ReportLog::clear();
    EXPECT_EQ(module.getInteger("Printing/Margins/Top", 7), 7);
    EXPECT_EQ(module.getText("Printing/Margins/Top", "default"), "default");
    // The flags equal KEY_WRITABLE exactly, so KEY_EXISTS is not among them.
    EXPECT_EQ(module.query("Printing/Margins/Top"), KEY_WRITABLE);
    EXPECT_TRUE(ReportLog::messages().empty());
    const Outcomes outcomes = callEverything(module, "Printing/Margins/Top");
    EXPECT_EQ(outcomes.open, CFG_NOT_FOUND);
    EXPECT_EQ(outcomes.write, CFG_INVALID_ARGUMENT);
    // Four calls leave a single report, the one about the refused write; the reads of a key that
    // is not there add none.
    EXPECT_EQ(outcomes.reports,
              std::vector<std::string>{boundaryReport(
                  63, "Error with arguments: Root element( daxo_vemrakit ) was not found!")});
    expectUnchanged(before, sandbox.file("Personal.xml"));
}

}  // namespace
