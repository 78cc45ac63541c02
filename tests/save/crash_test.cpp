// A writer killed at random moments while it saves a large file, over and over: its own file,
// which it replaces, and another user's file, which it saves in place. After every kill the
// file must read as whole and hold either everything it held before the interrupted write or
// that write's change as well, the next module must work, and what the dead writer left behind
// must neither be taken for configuration nor pile up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "support/save_record.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Module;
using vemra_test::namesIn;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Signal;

constexpr int killsReplacing = 150;
// Saves in place flush three times; fewer kills keep the test as short.
constexpr int killsInPlace = 40;
constexpr uid_t otherUser = 65534;
// About 1 MB of configuration: each key's line takes about 50 bytes.
constexpr int keyCount = 20000;
// The writer is killed at a random moment within this long after it starts writing, or
// within three of its saves where saves take longer.
constexpr int shortestKillWindowMicroseconds = 40000;
constexpr int savesInKillWindow = 3;
// Values of successive writes differ in length, so that the rest of the file moves with each
// save and a save that stops half-way cannot go unnoticed.
constexpr int shortestValue = 20;
constexpr int valueLengths = 17;

const char configName[] = "Personal.xml";
const char lockName[] = "Personal.xml.lock";
const char temporaryName[] = "Personal.xml.tmp";
const char checkKey[] = "Check/Kills";

// Write n (n >= 1) changes one key, visiting every key once in keyCount writes; its value
// names the write, so that the file tells exactly which writes reached it.
int keyOfWrite(int64_t n) {
    return static_cast<int>((n * 7919) % keyCount);
}

std::string keyPath(int key) {
    return "Data/K" + std::to_string(key);
}

std::string valueOf(int key, int64_t write) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRId64 ":%d:", write, key);
    std::string value = text;
    value.resize(shortestValue + static_cast<size_t>(write % valueLengths), 'x');
    return value;
}

std::string initialFile() {
    std::string text =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Check>\n"
        "    <Kills value=\"0\"/>\n  </Check>\n  <Data>\n";
    for (int key = 0; key < keyCount; ++key) {
        text += "    <K" + std::to_string(key) + " value=\"" + valueOf(key, 0) + "\"/>\n";
    }
    return text + "  </Data>\n</daxo_vemrakit>\n";
}

// What the writes that reached the file left in it: each key's value, and the number of the
// last write.
struct FileState {
    std::vector<std::string> values;
    int64_t lastWrite = 0;

    FileState() {
        for (int key = 0; key < keyCount; ++key) {
            values.push_back(valueOf(key, 0));
        }
    }
    void apply(int64_t n) {
        values[keyOfWrite(n)] = valueOf(keyOfWrite(n), n);
        lastWrite = n;
    }
};

const std::vector<std::string>& elementNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (int key = 0; key < keyCount; ++key) {
            all.push_back("K" + std::to_string(key));
        }
        return all;
    }();
    return names;
}

// The text of the element's "value" attribute as the tree holds it; "<none>" without one.
// Read in place: the check of every key after every kill must stay cheap.
const char* valueIn(const xmlNode* element) {
    for (const xmlAttr* attribute = element->properties; attribute != nullptr;
         attribute = attribute->next) {
        if (xmlStrEqual(attribute->name, BAD_CAST "value") && attribute->children != nullptr &&
            attribute->children->next == nullptr && attribute->children->content != nullptr) {
            return reinterpret_cast<const char*>(attribute->children->content);
        }
    }
    return "<none>";
}

const xmlNode* childNamed(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST name)) {
            return child;
        }
    }
    return nullptr;
}

// Reads the file as libxml2 does and compares every key with `before`. Gives true, and
// `landed` telling whether write before.lastWrite + 1 is in the file, when the file holds
// exactly `before` or `before` with that one write applied; otherwise adds failures.
bool matchesBeforeOrAfter(const std::string& path, const FileState& before, int kills,
                          bool& landed) {
    // A save in place that was interrupted leaves a record that readers honour: the file is
    // read as the content the record stands for.
    std::string bytes = vemra_test::readFile(path);
    if (const auto record = Pellux::Util::findSaveRecord(bytes)) {
        bytes = Pellux::Util::contentBehind(bytes, *record);
    }
    vemra_test::ParsedXml document(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "file.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (document == nullptr) {
        ADD_FAILURE() << "the file does not parse";
        return false;
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    const xmlNode* data = root != nullptr ? childNamed(root, "Data") : nullptr;
    const xmlNode* check = root != nullptr ? childNamed(root, "Check") : nullptr;
    const xmlNode* killCount = check != nullptr ? childNamed(check, "Kills") : nullptr;
    if (data == nullptr || killCount == nullptr) {
        ADD_FAILURE() << "the file lost its Data or Check/Kills element";
        return false;
    }
    EXPECT_STREQ(valueIn(killCount), std::to_string(kills).c_str());

    const int64_t next = before.lastWrite + 1;
    const int nextKey = keyOfWrite(next);
    const std::string nextValue = valueOf(nextKey, next);
    landed = false;
    int key = 0;
    int wrong = 0;
    for (const xmlNode* element = data->children; element != nullptr; element = element->next) {
        if (element->type != XML_ELEMENT_NODE) {
            continue;
        }
        const char* name = reinterpret_cast<const char*>(element->name);
        if (key >= keyCount || elementNames()[key] != name) {
            ADD_FAILURE() << "unexpected element " << name << " at position " << key;
            return false;
        }
        const char* value = valueIn(element);
        if (key == nextKey && nextValue == value) {
            landed = true;
        } else if (before.values[key] != value && wrong++ < 5) {
            ADD_FAILURE() << keyPath(key) << " holds \"" << value << "\", neither \""
                          << before.values[key] << "\" (before) nor the value of the "
                          << "interrupted write " << next;
        }
        ++key;
    }
    EXPECT_EQ(key, keyCount) << "keys are missing";
    return wrong == 0 && key == keyCount;
}

// The acknowledgements of a writer: the number of each write that setValue completed, or the
// negated number of a write that failed.
class Acknowledgements {
  public:
    Acknowledgements() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            std::abort();
        }
    }
    Acknowledgements(const Acknowledgements&) = delete;
    Acknowledgements& operator=(const Acknowledgements&) = delete;
    ~Acknowledgements() {
        close(fds_[0]);
        close(fds_[1]);
    }

    void send(int64_t n) { (void)!write(fds_[1], &n, sizeof n); }

    // Everything sent so far, once the writer is gone.
    std::vector<int64_t> drain() {
        std::vector<int64_t> received;
        pollfd readable{fds_[0], POLLIN, 0};
        int64_t n;
        while (poll(&readable, 1, 0) == 1 && read(fds_[0], &n, sizeof n) == sizeof n) {
            received.push_back(n);
        }
        return received;
    }

  private:
    int fds_[2];
};

// Writes `first`, `first` + 1, ... and acknowledges each, until it is killed.
int runWriter(const std::string& directory, int64_t first, Signal& started,
              Acknowledgements& acknowledgements) {
    Module module(directory);
    if (module.handle() == nullptr) {
        return 3;
    }
    // Parsed before the clock starts, so that the kills fall into saves rather than into the
    // first parse.
    if (module.getInteger(checkKey) < 0) {
        return 4;
    }
    started.notify();
    for (int64_t n = first;; ++n) {
        const int key = keyOfWrite(n);
        if (module.setText(keyPath(key), valueOf(key, n)) != CFG_OK) {
            acknowledgements.send(-n);
            std::printf(
                "[writer] write %" PRId64 " failed: %s\n", n,
                ReportLog::messages().empty() ? "no report" : ReportLog::messages().back().c_str());
            return 1;
        }
        acknowledgements.send(n);
    }
}

// How long one save of the file takes here, measured before any writer is forked.
int saveMicroseconds(const std::string& directory) {
    Module module(directory);
    EXPECT_EQ(module.getInteger(checkKey), 0);
    const vemra_test::Stopwatch clock;
    EXPECT_EQ(module.setInteger(checkKey, 0), CFG_OK);
    return static_cast<int>(clock.seconds() * 1e6);
}

enum class Ownership { Own, OtherUser };

void killWriterAtRandomMoments(Ownership ownership, int kills) {
    Sandbox sandbox;
    sandbox.write(configName, initialFile());
    const std::string path = sandbox.file(configName);
    if (ownership == Ownership::OtherUser) {
        ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    const ino_t inode = vemra_test::fileState(path).inode;
    vemra_test::table();
    const int window = std::max(shortestKillWindowMicroseconds,
                                savesInKillWindow * saveMicroseconds(sandbox.path()));
    std::mt19937 random(20240607);
    std::uniform_int_distribution<int> delay(0, window);

    FileState state;
    int interruptedWritesLanded = 0;
    int leftovers = 0;
    int64_t acknowledged = 0;
    for (int kill = 1; kill <= kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill) + ", after write " +
                     std::to_string(state.lastWrite));
        Signal started;
        Acknowledgements acknowledgements;
        {
            ChildProcess writer([&] {
                return runWriter(sandbox.path(), state.lastWrite + 1, started, acknowledgements);
            });
            ASSERT_TRUE(started.waitFor(30000)) << "the writer did not start";
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            writer.kill(SIGKILL);
            ASSERT_EQ(writer.wait(), 128 + SIGKILL) << "the writer ended by itself";
        }
        for (const int64_t n : acknowledgements.drain()) {
            ASSERT_GT(n, 0) << "write " << -n << " failed";
            ASSERT_EQ(n, state.lastWrite + 1) << "writes acknowledged out of order";
            state.apply(n);
            ++acknowledged;
        }

        // At most the temporary file of the interrupted save is left, never anything that
        // the next module would index.
        std::set<std::string> names = namesIn(sandbox.path());
        const bool leftover = names.erase(temporaryName) == 1;
        leftovers += leftover ? 1 : 0;
        ASSERT_EQ(names, (std::set<std::string>{configName, lockName}));
        if (ownership == Ownership::OtherUser) {
            ASSERT_FALSE(leftover) << "a save in place wrote a temporary file";
            ASSERT_EQ(vemra_test::fileState(path).inode, inode) << "another user's file replaced";
            ASSERT_EQ(vemra_test::fileState(path).owner, otherUser);
        }

        bool landed = false;
        ASSERT_TRUE(matchesBeforeOrAfter(path, state, kill - 1, landed));
        if (landed) {
            // Saved, but killed before it could say so.
            state.apply(state.lastWrite + 1);
            ++interruptedWritesLanded;
        }

        // The next module reads what the file holds, not the leftover, and writes; its save
        // takes the leftover away.
        Module module(sandbox.path());
        ASSERT_NE(module.handle(), nullptr);
        if (state.lastWrite > 0) {
            const int key = keyOfWrite(state.lastWrite);
            EXPECT_EQ(module.getText(keyPath(key)), valueOf(key, state.lastWrite));
        }
        const int nextKey = keyOfWrite(state.lastWrite + 1);
        EXPECT_EQ(module.getText(keyPath(nextKey)), state.values[nextKey])
            << "a write that never reached the file is read";
        ReportLog::clear();
        ASSERT_EQ(module.setInteger(checkKey, kill), CFG_OK)
            << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
        EXPECT_EQ(namesIn(sandbox.path()), (std::set<std::string>{configName, lockName}))
            << "a save left a temporary file behind";
        // The next save finished the file for real: it parses as it is.
        EXPECT_NE(vemra_test::parseXmlFile(path), nullptr) << "the next save left a record";
        if (testing::Test::HasFailure()) {
            return;
        }
    }
    bool landed = false;
    EXPECT_TRUE(matchesBeforeOrAfter(path, state, kills, landed));
    EXPECT_FALSE(landed);

    std::printf("crash%s: %d kills (at random within %d ms of the start) survived, %" PRId64
                " writes acknowledged, %d interrupted "
                "writes found in the file, %d temporary files left and removed by the next "
                "save\n",
                ownership == Ownership::OtherUser ? " (saved in place)" : "", kills, window / 1000,
                acknowledged, interruptedWritesLanded, leftovers);
    testing::Test::RecordProperty("kills", kills);
    testing::Test::RecordProperty("writes", std::to_string(state.lastWrite));
    testing::Test::RecordProperty("interrupted_writes_landed", interruptedWritesLanded);
    testing::Test::RecordProperty("leftover_temporary_files", leftovers);
}

TEST(Crash, WriterKilledAtRandomMomentsLosesNothing) {
    killWriterAtRandomMoments(Ownership::Own, killsReplacing);
}

TEST(Crash, WriterSavingInPlaceKilledAtRandomMomentsLosesNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    killWriterAtRandomMoments(Ownership::OtherUser, killsInPlace);
}

}  // namespace
