// Hostile input: configuration files, directory entries, keys and lock files made by someone
// who wants the module to crash, hang, exhaust memory, read what a file points at, or touch
// anything outside its configuration directory. Whatever could hang or grow without bound
// runs in a child process that a watchdog kills when it outlives its time or its memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::fixture;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::readFile;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::table;
using vemra_test::writeFile;

namespace fs = std::filesystem;

// The tests treat this as the file of section 0. The lock file that belongs to it has the same
// name with ".lock" added.
const std::string personalFile = "Personal.xml";

using vemra_test::statusName;

// A key path shortened for messages: some of them are a megabyte long.
std::string shown(const std::string& path) {
    // Control bytes are written as escapes, so a key holding a terminal sequence cannot act on the
    // terminal that shows the message: byte 0x1b becomes the four characters \x1b.
    std::string printable;
    for (char character : path.substr(0, 60)) {
        // Where char is signed, a byte such as 0xff would be -1, hence below 0x20, and would be
        // taken for a control character. The conversion keeps bytes from 0x80 upwards as they are.
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            printable += escaped;
        } else {
            printable += character;
        }
    }
    // The length is that of the full path, so a key of a megabyte shows as 60 bytes followed by
    // "... (1048576 bytes)".
    return path.size() > 60 ? printable + "... (" + std::to_string(path.size()) + " bytes)"
                            : printable;
}

// ---------------------------------------------------------------------------------------
// Children under a watchdog

// How a watched child ended: its status as ChildProcess::wait gives it, and the largest
// resident size the watch saw.
struct ChildRun {
    // 0 means that the child ended by itself with its expectations met. expectCleanRun turns the
    // other values into messages.
    int status = 0;
    long peakRssKb = 0;
};

// Runs `checks` in a child whose expectations count, and watches it: killed when it runs
// longer than `seconds` or its resident memory grows beyond `memoryLimitMb`.
ChildRun runWatched(const std::function<void()>& checks, int seconds = 120,
                    long memoryLimitMb = 1536) {
    table();  // loaded before the fork, so that the child does not load it again
    ChildProcess child = ChildProcess::checking(checks);
    ChildRun run;
    // The limit is given in megabytes and the watch counts in kilobytes: 1536 * 1024 = 1,572,864.
    // The call returns once the child has ended or was killed, so the peak on the next line is
    // final.
    run.status = child.wait(std::chrono::seconds(seconds), memoryLimitMb * 1024);
    run.peakRssKb = child.peakResidentKb();
    return run;
}

// Fails the test for a child that did not end by itself or whose expectations broke.
void expectCleanRun(const ChildRun& run, const std::string& what) {
    SCOPED_TRACE(what);
    // The two verdicts of the watch itself are tested first, so a child it killed is described by
    // the reason and not merely by a signal.
    if (run.status == vemra_test::childTimedOut) {
        ADD_FAILURE() << "hangs: still running after its time, killed";
    } else if (run.status == vemra_test::childOverMemory) {
        ADD_FAILURE() << "memory is not bounded: resident size reached " << run.peakRssKb / 1024
                      << " MB, killed";
    } else if (run.status > 128) {
        // A status above 128 carries the signal number on top of 128: 139 - 128 = 11, which is
        // SIGSEGV on Linux.
        ADD_FAILURE() << "crashed with signal " << run.status - 128 << " ("
                      << strsignal(run.status - 128) << ")";
    } else {
        EXPECT_EQ(run.status, 0) << "an expectation failed in the child (see above)";
    }
}

// Gives the highest resident size so far and not the present one; memory that was freed in between
// still counts. Linux reports it in kilobytes.
long peakRssOfThisProcessKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---------------------------------------------------------------------------------------
// Calls through the table

ConfigStatus readText(ConfigModuleHandle module, const std::string& path, std::string* text,
                      unsigned section = 0) {
    // The key only points into `path`, so the string has to live until the call returns; the
    // caller's reference sees to that.
    ConfigKey key = makeKey(path.c_str(), section, Text);
    // With this default a text that reads "(default)" shows that the key had no value of its own.
    // readAny passes no default and can therefore answer differently for the same key.
    key.defaultText = "(default)";
    ConfigValue value{};
    const ConfigStatus status = table().getValue(module, &key, &value);
    // The caller's string is set only for a text. After a success with another type it keeps what
    // it held before, so callers that reuse a string must not take it for fresh.
    if (status == CFG_OK && value.type == Text) {
        if (text != nullptr) {
            *text = value.text;
        }
        // Released after the copy above, and also when the caller passed no string and wants the
        // status alone.
        table().freeValue(module, &value);
    }
    return status;
}

// Asks for whatever type is stored and gives no default, so a missing key shows as a status
// instead of as a default value. The value is dropped; a text still has to be released.
ConfigStatus readAny(ConfigModuleHandle module, const std::string& path, unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section, Any);
    ConfigValue value{};
    const ConfigStatus status = table().getValue(module, &key, &value);
    if (status == CFG_OK && value.type == Text) {
        table().freeValue(module, &value);
    }
    return status;
}

ConfigStatus setInteger(ConfigModuleHandle module, const std::string& path, int number,
                        unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue value{};
    value.type = Integer;
    // The type decides which member of the value counts, so type and number are set together.
    value.integer = number;
    return table().setValue(module, &key, &value);
}

ConfigStatus setText(ConfigModuleHandle module, const std::string& path, const std::string& text,
                     unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue value{};
    value.type = Text;
    // The value borrows the caller's text for the length of the call, and the C string ends at the
    // first zero byte.
    value.text = text.c_str();
    return table().setValue(module, &key, &value);
}

ConfigStatus deleteKey(ConfigModuleHandle module, const std::string& path, unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    return table().deleteKey(module, &key);
}

ConfigStatus query(ConfigModuleHandle module, const std::string& path, int32_t* flags,
                   unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    // The flags go straight to the caller, whose starting value shows whether the call filled them
    // in.
    return table().queryKey(module, &key, flags);
}

// Everything a walk from `path` down reports: each child's path, its text content, and its
// value read as text.
struct Walked {
    // Starts as a failure, so a Walked that no open has filled cannot be mistaken for a success.
    ConfigStatus opened = CFG_FAILED;
    std::vector<std::string> paths;
    // Content texts and values go into the same list. The list is for searching everything that
    // came out, and its positions do not match those of `paths`.
    std::vector<std::string> texts;
    // One status for each step except the last, CFG_NO_MORE_CHILDREN, which ends the walk and is
    // not recorded.
    std::vector<ConfigStatus> statuses;
};

void walkBelow(ConfigModuleHandle module, ConfigIteratorHandle iterator, Walked& walked,
               int depth) {
    // The limit ends the walk even if the iterator keeps failing or never reports its end. At
    // 10,000 steps it is far above the 500 children of the largest group here.
    for (int step = 0; step < 10000; ++step) {
        ConfigKey entry{};
        const ConfigStatus status = table().nextChild(iterator, &entry);
        if (status == CFG_NO_MORE_CHILDREN) {
            return;
        }
        walked.statuses.push_back(status);
        // A failing step does not end the walk: the status is already recorded, and later children
        // may still be readable.
        if (status != CFG_OK) {
            continue;
        }
        // Copied before freeEntry, because the path is used again for reading the value.
        const std::string path = entry.path;
        walked.paths.push_back(path);
        if (entry.contentText != nullptr) {
            walked.texts.emplace_back(entry.contentText);
            // The content text has an owner of its own: it goes back through free, apart from what
            // freeEntry releases.
            std::free(entry.contentText);
        }
        table().freeEntry(iterator, &entry);
        std::string value;
        if (readText(module, path, &value, entry.section) == CFG_OK) {
            walked.texts.push_back(value);
        }
        ConfigIteratorHandle children = nullptr;
        // The depth is tested first, so at level 64 no iterator is opened that would then have to
        // be closed. The walk starts at depth 0 and its recursion is bounded, whatever the file
        // holds.
        if (depth < 64 && table().openCurrentChildren(iterator, &children) == CFG_OK) {
            walkBelow(module, children, walked, depth + 1);
            table().closeChildren(children);
        }
    }
}

Walked walkFrom(ConfigModuleHandle module, const std::string& path, unsigned section = 0) {
    Walked walked;
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigIteratorHandle iterator = nullptr;
    // If the open fails there is nothing to walk or to close; the caller finds the reason in
    // `opened` and empty lists beside it.
    walked.opened = table().openChildren(module, &key, &iterator);
    if (walked.opened == CFG_OK) {
        walkBelow(module, iterator, walked, 0);
        table().closeChildren(iterator);
    }
    return walked;
}

// For keys where several answers are acceptable, the tests ask only that the status is one of
// these six. Any other number would mean that something unforeseen came through the table.
bool isDocumented(ConfigStatus status) {
    return status == CFG_OK || status == CFG_FAILED || status == CFG_NOT_FOUND ||
           status == CFG_INVALID_ARGUMENT || status == CFG_INVALID_VALUE ||
           status == CFG_NO_MORE_CHILDREN;
}

// libxml2's own verdict on a file, read the way the module reads.
bool libxml2Reads(const std::string& path) {
    // XML_PARSE_NOENT is not among the options, so entity references stay references in the tree,
    // and XML_PARSE_NONET bars access to the network. The other two options keep the parser's
    // messages out of the test output.
    xmlDoc* document =
        xmlReadFile(path.c_str(), nullptr,
                    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        return false;
    }
    xmlFreeDoc(document);
    return true;
}

// ---------------------------------------------------------------------------------------
// What a directory tree looks like from outside

struct EntryState {
    mode_t mode = 0;
    // Together with the link count this tells a file written in place from one replaced by a new
    // file of the same name and content.
    ino_t inode = 0;
    off_t size = 0;
    nlink_t links = 0;
    timespec modified{};
    // The time of the last status change is set by the system, so it moves even when a writer
    // restores the content and puts the modification time back.
    timespec changed{};
    std::string content;  // regular files and link targets

    // timespec has no comparison of its own, so the seconds and nanoseconds are compared one by
    // one. The access time is left out: reading an entry does not count as changing it.
    bool operator==(const EntryState& other) const {
        return mode == other.mode && inode == other.inode && size == other.size &&
               links == other.links && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
               content == other.content;
    }
};

EntryState entryState(const std::string& path) {
    EntryState state;
    struct stat status;
    // An entry that cannot be examined keeps the default state with mode 0. No existing entry has
    // that mode, so an entry that disappears compares as changed.
    if (lstat(path.c_str(), &status) != 0) {
        return state;
    }
    state.mode = status.st_mode;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.links = status.st_nlink;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    // Content is read for regular files only. Opening a fifo here would block the test, and a
    // directory has no content to read this way.
    if (S_ISREG(status.st_mode)) {
        state.content = readFile(path);
    } else if (S_ISLNK(status.st_mode)) {
        // With an error code the call does not throw; a link that vanished in the meantime simply
        // gives an empty target.
        std::error_code ignored;
        state.content = fs::read_symlink(path, ignored).string();
    }
    return state;
}

// Every entry below `root` (relative path → state), not descending into `skipped`.
std::map<std::string, EntryState> treeState(const std::string& root,
                                            const std::string& skipped = {}) {
    std::map<std::string, EntryState> tree;
    std::error_code ignored;
    // With an error code a root that cannot be opened gives the end iterator at once, and so an
    // empty map instead of an exception.
    for (auto entry = fs::recursive_directory_iterator(root, ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        const std::string path = entry->path().string();
        // The comparison is by spelling, so `skipped` has to begin with the same text as `root`.
        // The caller below builds both from the same outer path.
        if (!skipped.empty() && path == skipped) {
            // Its own times change with every lock file made inside it.
            entry.disable_recursion_pending();
            // The skipped directory is left out of the map altogether, not only its content.
            continue;
        }
        // Keys are relative to the root, so "etc/passwd" names the same entry in the map made
        // before and in the one made after.
        tree[fs::relative(entry->path(), root).string()] = entryState(path);
    }
    return tree;
}

// Watches directories for anything that opens, reads, creates, changes or removes an entry
// in them. The configuration directory itself is expected to be opened from its parent.
class DirectoryWatch {
  public:
    // The descriptor does not block, which lets events() read until nothing is waiting and then
    // return.
    DirectoryWatch(const std::vector<std::string>& directories, std::string ignoredChild)
        : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), ignoredChild_(ignoredChild) {
        // inotify does not descend into subdirectories, so each directory of interest has to be in
        // the list.
        for (const std::string& directory : directories) {
            const int watch = inotify_add_watch(descriptor_, directory.c_str(), IN_ALL_EVENTS);
            if (watch < 0) {
                ADD_FAILURE() << "inotify_add_watch " << directory << ": " << std::strerror(errno);
            }
            // An event carries only the number of its watch; this map turns the number back into a
            // directory for the message.
            watched_[watch] = directory;
        }
    }
    // Two copies would share one descriptor and close it twice.
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch() { close(descriptor_); }

    // The events seen so far, as "directory/name: kind" texts.
    std::vector<std::string> events() {
        // Reading takes the events out of the queue, so a second call gives only what has happened
        // since the first.
        std::vector<std::string> seen;
        // The bytes are read as inotify_event structures below, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[65536];
        ssize_t count;
        // One read can deliver many events. Once the queue is empty it returns -1 and the loop
        // ends.
        while ((count = read(descriptor_, buffer, sizeof buffer)) > 0) {
            for (char* cursor = buffer; cursor < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(cursor);
                // Events differ in length: the fixed part is followed by `len` bytes of name, and
                // the next event starts after both.
                cursor += sizeof(inotify_event) + event->len;
                const std::string name = event->len > 0 ? event->name : "";
                // Reaching the configuration directory through its parent opens and perhaps lists
                // it, which gives events of these kinds under its name.
                const uint32_t harmless = IN_OPEN | IN_CLOSE_NOWRITE | IN_ACCESS | IN_ISDIR;
                // Any bit beyond the harmless ones keeps the event. Removing or renaming the
                // directory itself would therefore be reported, although its name is the ignored
                // one.
                if (name == ignoredChild_ && (event->mask & ~harmless) == 0) {
                    continue;
                }
                // The system sends this when a watch ends; it does not say that anybody touched an
                // entry.
                if (event->mask & IN_IGNORED) {
                    continue;
                }
                seen.push_back(watched_[event->wd] + "/" + name + ": mask 0x" +
                               std::to_string(event->mask));
            }
        }
        return seen;
    }

  private:
    int descriptor_;
    std::string ignoredChild_;
    std::map<int, std::string> watched_;
};

// ---------------------------------------------------------------------------------------
// Files

// Expansion bombs: the classic nested one, and the flat one that libxml2's parser accepts
// as long as entities are not substituted (one entity of 100 KB referenced 100,000 times,
// 10 GB once expanded), in text content and in a value.
std::string flatEntityBomb(bool inValue) {
    const std::string entity(100000, 'x');
    std::string references;
    // Each reference takes 5 bytes, so 100,000 of them make 500,000. With the entity's own 100,000
    // characters the file stays near 600 KB, small enough that its size alone gives no hint.
    references.reserve(5 * 100000);
    for (int i = 0; i < 100000; ++i) {
        references += "&big;";
    }
    const std::string setting =
        inValue ? "<Bomb value=\"" + references + "\"/>" : "<Bomb>text " + references + "</Bomb>";
    // An ordinary setting stands beside the bomb, so the test can tell whether the whole file is
    // refused or just the one element.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n<!ENTITY big \"" + entity +
           "\">\n]>\n<daxo_vemrakit>\n  <Printing>\n    <Margins>\n      <Top value=\"20\"/>\n"
           "    </Margins>\n    " +
           setting + "\n  </Printing>\n</daxo_vemrakit>\n";
}

struct BombCase {
    const char* name;
    // The content is a function, so a large text is built when its case comes up and not for the
    // whole table at once.
    std::function<std::string()> content;
};

TEST(HostileFileInput, EntityExpansionBombsFailLikeUnparseableFilesInBoundedMemory) {
    const std::vector<BombCase> cases = {
        {"nested (billion laughs)", [] { return fixture("hostile-entity-bomb.xml"); }},
        {"flat, in text content", [] { return flatEntityBomb(false); }},
        {"flat, in a value", [] { return flatEntityBomb(true); }},
    };
    for (const BombCase& bomb : cases) {
        Sandbox sandbox;
        sandbox.write(personalFile, bomb.content());
        const std::string before = sandbox.read(personalFile);
        // The limits are 30 seconds and 1024 MB. The flat bomb would need about 10 GB when
        // expanded, so expanding it anywhere runs into the memory limit well before it finishes.
        const ChildRun run = runWatched(
            [&] {
                Module module(sandbox.path());
                // This key lies outside the bomb and is well formed in itself. CFG_NOT_FOUND shows
                // that the file is refused as a whole.
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Margins/Top", nullptr)),
                          statusName(CFG_NOT_FOUND))
                    << "getValue of a plain key";
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Bomb", nullptr)),
                          statusName(CFG_NOT_FOUND))
                    << "getValue of the bomb";
                int32_t flags = 0;
                EXPECT_EQ(statusName(query(module.handle(), "Printing/Bomb", &flags)),
                          statusName(CFG_NOT_FOUND))
                    << "queryKey";
                // Only the status of the open matters here; with a refused file there are no
                // children to look at.
                EXPECT_EQ(statusName(walkFrom(module.handle(), "Printing").opened),
                          statusName(CFG_NOT_FOUND))
                    << "openChildren";
                EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                          statusName(CFG_NOT_FOUND))
                    << "setValue";
            },
            30, 1024);
        expectCleanRun(run, bomb.name);
        // The refused write must not have replaced the bomb with a fresh file that holds nothing
        // but the new key.
        EXPECT_EQ(sandbox.read(personalFile), before) << bomb.name;
    }
}

TEST(HostileFileInput, ExternalEntitiesNeverBringInTheFilesTheyName) {
    Sandbox sandbox;
    const std::string secret = "secret-marker-7f3a9c";
    // Placed in the sandbox so that the test knows its content. The marker is unlikely to turn up
    // in any other text the module gives out.
    sandbox.write("secret.txt", secret + "\n");
    std::string passwdLine;
    {
        // The first line stands for the whole file. If the file cannot be read the line stays
        // empty, and the comparison further down is skipped.
        std::ifstream passwd("/etc/passwd");
        std::getline(passwd, passwdLine);
    }
    const std::string text = fixture("hostile-external-entities.xml");
    // The same file once more, naming a file whose content the test knows.
    std::string local = text;
    // Each round searches from the start again, so the loop ends only because the path put in does
    // not itself contain the text being replaced.
    for (std::string::size_type at; (at = local.find("/etc/passwd")) != std::string::npos;) {
        local.replace(at, std::strlen("/etc/passwd"), sandbox.file("secret.txt"));
    }
    struct Case {
        const char* name;
        bool readable;  // an external entity in a value makes the file malformed
        std::string content;
    };
    const std::vector<Case> cases = {
        {"entities naming /etc/passwd", true, text},
        {"entities naming a local file", true, local},
        {"an external entity in a value", false,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n<!ENTITY secret SYSTEM \"" +
             sandbox.file("secret.txt") +
             "\">\n]>\n<daxo_vemrakit><Printing><Leak value=\"&secret;\"/></Printing>"
             "</daxo_vemrakit>\n"},
    };
    // All cases share one sandbox: the configuration file is overwritten each time and the marker
    // file stays. A new module for each case starts from the new content.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        sandbox.write(personalFile, test.content);
        Module module(sandbox.path());
        // Not constant, because further texts are added below and all of them go through one
        // search.
        Walked walked = walkFrom(module.handle(), "Printing");
        EXPECT_EQ(statusName(walked.opened), statusName(test.readable ? CFG_OK : CFG_NOT_FOUND));
        if (test.readable) {
            EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            // Shows that the walk really produced something; with an empty list the search for
            // leaks would pass without looking at anything.
            EXPECT_GE(walked.paths.size(), 5u);
        }
        // The same places are also read directly by path, since a walk and a single read may build
        // their texts in different ways.
        for (const char* path : {"Printing/Leak", "Printing/Plain", "Printing/Wrapped",
                                 "Printing/Included", "Printing/Margins/Top"}) {
            std::string value;
            if (readText(module.handle(), path, &value) == CFG_OK) {
                walked.texts.push_back(value);
            }
        }
        // A write saves the document: the entities must stay references there as well.
        setInteger(module.handle(), "Printing/Margins/Top", 21);
        // The saved file joins the texts, so one loop checks both what the module returns and what
        // it writes. In the case that cannot be read this is the file as the test wrote it.
        walked.texts.push_back(sandbox.read(personalFile));
        for (const std::string& seen : walked.texts) {
            EXPECT_EQ(seen.find(secret), std::string::npos) << "leaked into: " << shown(seen);
            // Searching for an empty string succeeds at position 0, so without this condition an
            // unreadable file would look like a leak.
            if (!passwdLine.empty()) {
                EXPECT_EQ(seen.find(passwdLine), std::string::npos)
                    << "/etc/passwd leaked into: " << shown(seen);
            }
        }
    }
}

std::string nestedElements(int depth, bool closed) {
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>";
    // A closed level takes 3 bytes for "<a>" and 4 for "</a>", 7 in all, so 8 for each level
    // covers both forms without growing the string.
    text.reserve(static_cast<size_t>(depth) * 8 + 64);
    for (int level = 0; level < depth; ++level) {
        text += "<a>";
    }
    if (closed) {
        for (int level = 0; level < depth; ++level) {
            text += "</a>";
        }
    }
    // Without the closing tags the root's end tag meets an element that is still open, so that
    // form is malformed as well as deep.
    return text + "</daxo_vemrakit>\n";
}

TEST(HostileFileInput, NestingAHundredThousandLevelsDeepIsRefusedWithoutCrashing) {
    // The first form is well-formed XML and can be refused only for its depth; the second adds the
    // error at the end.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed elements" : "elements never closed");
        Sandbox sandbox;
        sandbox.write(personalFile, nestedElements(100000, closed));
        const std::string before = sandbox.read(personalFile);
        std::string deepKey = "a";
        // Starting from "a", 299 rounds give a key of 300 segments, so the lookup itself also gets
        // a deep path to follow.
        for (int level = 1; level < 300; ++level) {
            deepKey += "/a";
        }
        // Code that recurses once for each level could exhaust the stack. In a child that ends as
        // a signal the parent can report, and the test program itself goes on.
        const ChildRun run = runWatched([&] {
            Module module(sandbox.path());
            // Even the outermost element is not found: the file is refused as a whole and not cut
            // off at some depth.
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

// About 50 MB: 1,000 groups of 500 keys, each holding a value of some 80 bytes.
std::string largeFile(int groups, int keysPerGroup) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n";
    // The cast comes first, so the product is computed in size_t. With 1,000 and 500 it is
    // 52,000,000 plus 1,024 for the lines around the keys, set aside in a single allocation.
    text.reserve(static_cast<size_t>(groups) * keysPerGroup * 104 + 1024);
    // Long enough for every line made below; snprintf would cut a longer one short and not write
    // past the end.
    char line[160];
    for (int group = 0; group < groups; ++group) {
        // Four digits with leading zeros give names of equal length, Group0000 to Group0999, and
        // the test addresses groups by these names.
        std::snprintf(line, sizeof line, "  <Group%04d>\n", group);
        text += line;
        for (int key = 0; key < keysPerGroup; ++key) {
            // Group and key number are repeated inside the value, so "value of 0000/000," can come
            // from one place in the file and nowhere else.
            std::snprintf(line, sizeof line,
                          "    <Key%03d value=\"value of %04d/%03d, padded to a longer text "
                          "...................................\"/>\n",
                          key, group, key);
            text += line;
        }
        std::snprintf(line, sizeof line, "  </Group%04d>\n", group);
        text += line;
    }
    return text + "</daxo_vemrakit>\n";
}

TEST(HostileFileInput, FiftyMegabyteFileIsReadAndWrittenInBoundedMemory) {
    Sandbox sandbox;
    sandbox.write(personalFile, largeFile(1000, 500));
    const auto size = fs::file_size(sandbox.file(personalFile));
    // Fails early if the generated text no longer reaches 50,000,000 bytes, since the memory
    // figures would then describe another case.
    ASSERT_GE(size, 50u * 1000 * 1000);
    // The child's figures, in memory it shares with the test: baseline, after the reads, after
    // the write.
    auto* figures = static_cast<long*>(
        mmap(nullptr, 3 * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // The mapping has to be shared, because after a fork ordinary memory is separate and the
    // child's numbers would stay with the child. MAP_FAILED, not null, is the sign of an error.
    ASSERT_NE(figures, MAP_FAILED);
    // Zero marks a reading that was not made; the check on the read figure at the end relies on
    // it.
    figures[0] = figures[1] = figures[2] = 0;
    const ChildRun run = runWatched(
        [&] {
            figures[0] = peakRssOfThisProcessKb();
            Module module(sandbox.path());
            std::string value;
            EXPECT_EQ(statusName(readText(module.handle(), "Group0000/Key000", &value)),
                      statusName(CFG_OK))
                << "getValue of the first key";
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a test for a prefix.
            if (value.rfind("value of 0000/000,", 0) != 0) {
                ADD_FAILURE() << "the first key reads as '" + value + "'";
            }
            EXPECT_EQ(statusName(readText(module.handle(), "Group0999/Key499", &value)),
                      statusName(CFG_OK))
                << "getValue of the last key";
            if (value.rfind("value of 0999/499,", 0) != 0) {
                ADD_FAILURE() << "the last key reads as '" + value + "'";
            }
            // A group from the middle of the file, between the first and last keys read above. Its
            // 500 children are the number of keys the generator gives every group.
            const Walked walked = walkFrom(module.handle(), "Group0500");
            if (walked.paths.size() != 500) {
                ADD_FAILURE() << "a group has " + std::to_string(walked.paths.size()) + " children";
            }
            // A peak covers everything before it, so this includes parsing the file, both reads
            // and the walk.
            figures[1] = peakRssOfThisProcessKb();
            // The key holds a long text, so the write replaces a value by one of another type and
            // saves the whole document again.
            EXPECT_EQ(statusName(setInteger(module.handle(), "Group0500/Key250", 7)),
                      statusName(CFG_OK))
                << "setValue";
            // Created while the first module still exists, so the last figure includes whatever
            // memory the two need together.
            Module second(sandbox.path());
            if (second.getInteger("Group0500/Key250") != 7) {
                ADD_FAILURE() << "the written value does not read back from a new module";
            }
            figures[2] = peakRssOfThisProcessKb();
        },
        300, 1536);
    // Comes before the figures are used: if the child was killed, this failure explains why they
    // are missing.
    expectCleanRun(run, "a 50 MB file");
    const long baseline = figures[0];
    const long read = figures[1];
    const long written = figures[2];
    munmap(figures, 3 * sizeof(long));
    std::printf(
        "[ figures  ] %.1f MB file: peak resident %ld MB after create and reads, %ld MB "
        "after a write and a second module (process baseline %ld MB)\n",
        static_cast<double>(size) / 1e6, read / 1024, written / 1024, baseline / 1024);
    // These properties go into the report file of the test run, where figures from different runs
    // can be compared.
    testing::Test::RecordProperty("file_bytes", std::to_string(size));
    testing::Test::RecordProperty("peak_rss_kb_after_read", std::to_string(read));
    testing::Test::RecordProperty("peak_rss_kb_after_write", std::to_string(written));
    testing::Test::RecordProperty("baseline_rss_kb", std::to_string(baseline));
    EXPECT_GT(read, 0);
    // The same 1536 MB as the limit of the watch, here in kilobytes. The kernel's peak also
    // includes short rises that fall between two looks of the watch.
    EXPECT_LT(written, 1536L * 1024);
}

TEST(HostileFileInput, InvalidUtf8IsRefusedOrReadExactlyAsLibxml2Decides) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>";
    // This good key comes before the bad bytes in every case. Whether it can be read shows whether
    // the file was accepted as a whole.
    const std::string sane = "<Sane><Top value=\"20\"/></Sane>";
    // Some literals are split right after an escape, because a hex escape takes in every hex digit
    // that follows: in "\xff" "b" the letter would otherwise become part of the number.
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
        // The parser's own answer sets the expectation. Where releases of libxml2 judge a sequence
        // differently, the test still holds, as long as the module follows the parser it runs
        // with.
        const bool readable = libxml2Reads(sandbox.file(personalFile));
        Module module(sandbox.path());
        std::string value;
        // From here on `sane` means this status and hides the piece of XML of the same name above.
        const ConfigStatus sane = readText(module.handle(), "Sane/Top", &value);
        int32_t flags = 0;
        const ConfigStatus queried = query(module.handle(), "Sane/Top", &flags);
        const Walked walked = walkFrom(module.handle(), "Sane");
        if (readable) {
            EXPECT_EQ(statusName(sane), "CFG_OK");
            EXPECT_EQ(value, "20");
            EXPECT_EQ(statusName(queried), "CFG_OK");
            EXPECT_EQ(statusName(walked.opened), "CFG_OK");
            // The result is left open, since the parser has accepted the bytes; what counts is
            // that reading them does no harm.
            readText(module.handle(), "Bad", &value);
        } else {
            EXPECT_EQ(statusName(sane), "CFG_NOT_FOUND");
            EXPECT_EQ(statusName(queried), "CFG_NOT_FOUND");
            EXPECT_EQ(statusName(walked.opened), "CFG_NOT_FOUND");
            // A write must not take a file it cannot read for an empty one and replace it, which
            // the comparison of the bytes confirms.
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
    // Both byte orders are covered, the low byte first and the high byte first.
    for (const char* name : {"hostile-utf16le-bom.xml", "hostile-utf16be-bom.xml"}) {
        SCOPED_TRACE(name);
        Sandbox sandbox;
        sandbox.copyFixture(name, personalFile);
        {
            Module module(sandbox.path());
            EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            // The module hands out UTF-8 whatever the file uses: c3 bc is ü and c3 9f is ß, so the
            // text is "Grüße".
            EXPECT_EQ(module.getText("Printing/Name"),
                      "Gr\xc3\xbc\xc3\x9f"
                      "e");
            EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 42)),
                      "CFG_OK");
            // Adds a new key with ß and the euro sign, e2 82 ac in UTF-8, so the saved file has to
            // encode text it did not hold before.
            EXPECT_EQ(statusName(setText(module.handle(), "Printing/Note",
                                         "Stra\xc3\x9f"
                                         "e \xe2\x82\xac")),
                      "CFG_OK");
        }
        const std::string saved = sandbox.read(personalFile);
        // The comparisons below look at bytes 2 and 3, so anything shorter than 4 bytes has to
        // stop the test here.
        ASSERT_GE(saved.size(), 4u);
        const std::string bom = saved.substr(0, 2);
        // A byte order mark alone is not enough: the "<" that follows must take two bytes in the
        // same order. The length is passed to std::string because the zero byte would otherwise
        // end the literal.
        const bool littleEndian =
            bom == "\xff\xfe" && saved.compare(2, 2, std::string("<\0", 2)) == 0;
        const bool bigEndian = bom == "\xfe\xff" && saved.compare(2, 2, std::string("\0<", 2)) == 0;
        // Either order will do, so a file may change its byte order when saved as long as it stays
        // UTF-16 with a mark.
        EXPECT_TRUE(littleEndian || bigEndian) << "the saved file is no longer UTF-16 with a BOM";
        EXPECT_TRUE(libxml2Reads(sandbox.file(personalFile)));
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

TEST(HostileFileInput, RootElementOfAnotherNameHoldsNoKeysAndRefusesWrites) {
    // The same valid content goes under each root, so nothing but the root's name or namespace can
    // make the key disappear.
    const std::string body = "<Printing><Margins><Top value=\"20\"/></Margins></Printing>";
    struct Case {
        const char* name;
        std::string content;
    };
    // The comparison is strict: another case fails, and so does the right local name as soon as it
    // belongs to a namespace, with or without a prefix.
    const std::vector<Case> cases = {
        {"another name", "<?xml version=\"1.0\"?>\n<settings>" + body + "</settings>\n"},
        {"the name in other case",
         "<?xml version=\"1.0\"?>\n<Daxo_Vemrakit>" + body + "</Daxo_Vemrakit>\n"},
        {"the name in a default namespace",
         "<?xml version=\"1.0\"?>\n<daxo_vemrakit xmlns=\"urn:other\">" + body +
             "</daxo_vemrakit>\n"},
        {"the name with a prefix",
         "<?xml version=\"1.0\"?>\n<x:daxo_vemrakit xmlns:x=\"urn:other\">" + body +
             "</x:daxo_vemrakit>\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.write(personalFile, test.content);
        Module module(sandbox.path());
        // -5 appears nowhere in the file, so getting it back means that the default was used and
        // not the stored 20.
        EXPECT_EQ(module.getInteger("Printing/Margins/Top", -5), -5) << "the key is not missing";
        EXPECT_EQ(statusName(readAny(module.handle(), "Printing/Margins/Top")), "CFG_NOT_FOUND");
        // With -1 all bits are set, KEY_EXISTS among them. The check below can pass only if the
        // call really wrote the flags.
        int32_t flags = -1;
        EXPECT_EQ(statusName(query(module.handle(), "Printing/Margins/Top", &flags)), "CFG_OK");
        EXPECT_EQ(flags & KEY_EXISTS, 0);
        EXPECT_EQ(statusName(walkFrom(module.handle(), "Printing").opened), "CFG_NOT_FOUND");
        // Clears what the reads above may have reported, so the single message counted below
        // belongs to the write.
        ReportLog::clear();
        EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                  "CFG_INVALID_ARGUMENT");
        EXPECT_EQ(ReportLog::messages().size(), 1u);
        // A key at the top level is refused like a nested one, so the refusal does not depend on
        // whether its parents exist.
        EXPECT_EQ(statusName(setText(module.handle(), "New", "x")), "CFG_INVALID_ARGUMENT");
        EXPECT_EQ(sandbox.read(personalFile), test.content) << "a refused write changed the file";
    }
}

// A regression found by fuzzing: a file in a stateful encoding such as UTF-7 parses, but
// the saved form encodes its own markup, and no parser reads it any more.
TEST(HostileFileInput, WriteToAFileInAStatefulEncodingKeepsItReadable) {
    for (const char* encoding : {"UTF-7", "ISO-2022-KR", "HZ"}) {
        SCOPED_TRACE(encoding);
        Sandbox sandbox;
        sandbox.write(personalFile, std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                        "\"?>\n<daxo_vemrakit><Printing><Margins><Top "
                                        "value=\"20\"/></Margins></Printing></daxo_vemrakit>\n");
        const std::string before = sandbox.read(personalFile);
        Module module(sandbox.path());
        const ConfigStatus status = setInteger(module.handle(), "Printing/Margins/Top", 42);
        // Both outcomes are allowed, but each has its duty: after a success the file must parse
        // and hold 42, after a failure it must be the same byte for byte.
        if (status == CFG_OK) {
            EXPECT_TRUE(libxml2Reads(sandbox.file(personalFile)))
                << "setValue succeeded and left a file nobody can read:\n"
                << shown(sandbox.read(personalFile));
            // A new module has to parse the saved file, so the value cannot come from what the
            // first module keeps in memory.
            Module reread(sandbox.path());
            EXPECT_EQ(reread.getInteger("Printing/Margins/Top"), 42);
        } else {
            EXPECT_EQ(sandbox.read(personalFile), before) << "a failed write changed the file";
        }
    }
}

struct EntryCase {
    const char* name;
    // `make` plants the entry before the child starts, and `intact` looks at it after the child
    // has ended. Both get the sandbox of the current case, so the table holds no paths of its own.
    std::function<void(const Sandbox&)> make;
    std::function<bool(const Sandbox&)> intact;
};

TEST(HostileFileInput, ConfigurationFileNameThatIsNotARegularFileFailsCleanly) {
    // Held by reference in the lambdas of the table, so it must remain in the same scope as the
    // table.
    auto file = [](const Sandbox& sandbox) { return sandbox.file(personalFile); };
    const std::vector<EntryCase> cases = {
        {"a directory", [&](const Sandbox& s) { fs::create_directory(file(s)); },
         [&](const Sandbox& s) { return fs::is_directory(file(s)) && fs::is_empty(file(s)); }},
        {"a fifo", [&](const Sandbox& s) { ASSERT_EQ(mkfifo(file(s).c_str(), 0644), 0); },
         [&](const Sandbox& s) { return fs::is_fifo(fs::symlink_status(file(s))); }},
        {"a dangling link",
         [&](const Sandbox& s) { fs::create_symlink(s.file("nowhere/Personal.xml"), file(s)); },
         [&](const Sandbox& s) {
             // Two checks in one: the link was not replaced by a file, and the directory its
             // target names was not created on the way.
             return fs::is_symlink(fs::symlink_status(file(s))) && !fs::exists(s.file("nowhere"));
         }},
        {"a link to /dev/zero", [&](const Sandbox& s) { fs::create_symlink("/dev/zero", file(s)); },
         [&](const Sandbox& s) { return fs::read_symlink(file(s)) == "/dev/zero"; }},
        {"a link to a fifo",
         [&](const Sandbox& s) {
             // The fifo lies in the sandbox next to the link, so the relative target "pipe" finds
             // it wherever the sandbox is.
             ASSERT_EQ(mkfifo(s.file("pipe").c_str(), 0644), 0);
             fs::create_symlink("pipe", file(s));
         },
         [&](const Sandbox& s) { return fs::is_fifo(fs::status(file(s))); }},
    };
    for (const EntryCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        test.make(sandbox);
        // A fifo without a writer can hold an open for ever and /dev/zero can be read without end,
        // so half a minute is the limit before the child is killed.
        const ChildRun run = runWatched(
            [&] {
                ConfigModuleHandle module = nullptr;
                // Called through the table directly and without a report function, so the status
                // alone tells how the creation went.
                const ConfigStatus created =
                    table().create(sandbox.path().c_str(), nullptr, &module);
                EXPECT_EQ(statusName(created), statusName(CFG_OK)) << "create";
                if (created != CFG_OK) {
                    return;
                }
                // The calls may differ in which of the two failures they give, depending on the
                // entry; a success or any other status is an error of the test.
                auto expectCleanFailure = [&](ConfigStatus status, const char* call) {
                    if (status != CFG_NOT_FOUND && status != CFG_FAILED) {
                        ADD_FAILURE() << std::string(call) + " gave " + statusName(status) +
                                             ", expected a failure";
                    }
                };
                expectCleanFailure(readText(module, "Printing/Margins/Top", nullptr), "getValue");
                int32_t flags = 0;
                expectCleanFailure(query(module, "Printing/Margins/Top", &flags), "queryKey");
                expectCleanFailure(walkFrom(module, "Printing").opened, "openChildren");
                expectCleanFailure(setInteger(module, "Printing/Margins/Top", 1), "setValue");
                // The deletion names a key inside the file. It must not end up removing the
                // directory, fifo or link that stands in the file's place.
                expectCleanFailure(deleteKey(module, "Printing"), "deleteKey");
                table().destroy(module);
            },
            30);
        expectCleanRun(run, test.name);
        EXPECT_TRUE(test.intact(sandbox)) << "the entry was changed";
        // Looks for leftovers of failed writes. A lock file may remain, since taking the lock can
        // create it before the entry turns out to be unusable.
        for (const auto& entry : fs::directory_iterator(sandbox.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == personalFile || name == personalFile + ".lock" || name == "pipe")
                << "unexpected entry " << name;
        }
    }
}

// Anyone who may write to a shared directory can plant an entry whose status nobody can
// read, such as a link to itself; that must not stop every module from being made there.
TEST(HostileFileInput, EntryWhoseStatusCannotBeReadDoesNotStopModuleCreation) {
    for (const char* name : {"junk", "Personal.Loop.xml"}) {
        SCOPED_TRACE(name);
        Sandbox sandbox;
        sandbox.copyFixture("values-Personal.Printing.xml", personalFile);
        // A link whose target is its own name: the system gives up after following it a number of
        // times, so its status cannot be had, although the directory listing shows it.
        fs::create_symlink(name, sandbox.file(name));
        ConfigModuleHandle module = nullptr;
        ReportLog::clear();
        const ConfigStatus created =
            table().create(sandbox.path().c_str(), ReportLog::report, &module);
        // If this fails the rest has no module to work with, so the test stops and shows the first
        // report, if there is one.
        ASSERT_EQ(statusName(created), "CFG_OK")
            << (ReportLog::messages().empty() ? "" : ReportLog::messages().front());
        std::string value;
        // The neighbouring entry must not spoil the good file, which still gives the fixture's 20.
        EXPECT_EQ(statusName(readText(module, "Printing/Margins/Top", &value)), "CFG_OK");
        EXPECT_EQ(value, "20");
        // The comparison needs std::string on one side; between two character pointers it would
        // compare addresses.
        if (std::string(name) == "Personal.Loop.xml") {
            // The looping entry is indexed, and using it fails on its own.
            const ConfigStatus looped = readText(module, "Loop/Top", nullptr);
            EXPECT_TRUE(looped == CFG_NOT_FOUND || looped == CFG_FAILED) << statusName(looped);
        }
        table().destroy(module);
    }
}

// ---------------------------------------------------------------------------------------
// Keys

// A configuration directory two levels below an outer sandbox, with bait files wherever a
// key that escapes the directory could land.
class NestedConfigDirectory {
  public:
    // The directory lies three levels below the sandbox, so a key that climbs one, two or three
    // levels still lands inside the sandbox, where it can be noticed.
    NestedConfigDirectory() : config_(sandbox_.path() + "/one/two/config") {
        fs::create_directories(config_);
        // Seen from the configuration directory, "../../etc/passwd" leads to one/etc/passwd. Each
        // level above has such a file, so an escape finds something to open whatever its depth.
        for (const char* directory : {"etc", "one/etc", "one/two/etc"}) {
            fs::create_directories(sandbox_.file(directory));
            writeFile(sandbox_.file(std::string(directory) + "/passwd"), "bait\n");
        }
        // The names are those that the escaping keys could lead to, at each of the three levels
        // above the configuration directory.
        for (const char* name : {"Personal.xml", "x", "Personal.Printing.xml", "Shared.xml"}) {
            writeFile(sandbox_.file(std::string("one/two/") + name), "<bait/>\n");
            writeFile(sandbox_.file(std::string("one/") + name), "<bait/>\n");
            writeFile(sandbox_.file(name), "<bait/>\n");
        }
        // The real files all hold the same settings, so the keys under test meet existing content
        // in both sections.
        writeFile(config_ + "/Personal.xml", fixture("values-Personal.Printing.xml"));
        writeFile(config_ + "/Personal.Printing.xml", fixture("values-Personal.Printing.xml"));
        writeFile(config_ + "/Shared.xml", fixture("values-Personal.Printing.xml"));
    }

    const std::string& outer() const { return sandbox_.path(); }
    const std::string& config() const { return config_; }
    // One entry for each directory outside, because a watch does not reach into subdirectories.
    // The configuration directory itself is absent: work inside it is expected.
    std::vector<std::string> outsideDirectories() const {
        return {outer(),
                outer() + "/etc",
                outer() + "/one",
                outer() + "/one/etc",
                outer() + "/one/two",
                outer() + "/one/two/etc"};
    }
    // Leaves the configuration directory out of the picture, since lock files and writes there are
    // allowed to change it.
    std::map<std::string, EntryState> outside() const { return treeState(outer(), config_); }
    std::map<std::string, std::string> configFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(config_)) {
            // A directory or fifo that appeared here gets a fixed text, so the listing does not
            // try to read it.
            files[entry.path().filename().string()] =
                entry.is_regular_file() ? readFile(entry.path().string()) : "<not a file>";
        }
        return files;
    }

  private:
    // Declared before `config_`, and it must stay so: members are initialised in this order, and
    // the path below is built from the sandbox.
    Sandbox sandbox_;
    std::string config_;
};

// Every call a host can make with `path`; gives the statuses of the writes, which must fail.
struct KeyOutcome {
    std::vector<ConfigStatus> all;
    // Both writes start as CFG_OK, the value the tests reject, so a write that was left out would
    // show as an error.
    ConfigStatus integerWrite = CFG_OK;
    ConfigStatus textWrite = CFG_OK;
};

KeyOutcome callWithKey(ConfigModuleHandle module, const std::string& path, unsigned section) {
    KeyOutcome outcome;
    std::string ignored;
    // Calls that only read come first, then the writes, and the deletion last, so each read sees
    // the file before this key has had a chance to change it.
    outcome.all.push_back(readText(module, path, &ignored, section));
    outcome.all.push_back(readAny(module, path, section));
    int32_t flags = 0;
    outcome.all.push_back(query(module, path, &flags, section));
    const Walked walked = walkFrom(module, path, section);
    outcome.all.push_back(walked.opened);
    // The steps of the walk are added too, so a strange status in the middle of a walk is noticed
    // as well as one from the open.
    outcome.all.insert(outcome.all.end(), walked.statuses.begin(), walked.statuses.end());
    outcome.integerWrite = setInteger(module, path, 1, section);
    outcome.textWrite = setText(module, path, "x", section);
    outcome.all.push_back(outcome.integerWrite);
    outcome.all.push_back(outcome.textWrite);
    // The status of the deletion is kept only in the common list. Deleting a key that does not
    // exist may end in different ways, so the tests ask no more than that it is documented.
    outcome.all.push_back(deleteKey(module, path, section));
    return outcome;
}

TEST(HostileKeyInput, KeysThatTryToLeaveTheDirectoryTouchNothingOutsideIt) {
    NestedConfigDirectory directory;
    // Slashes and backslashes both occur, alone and mixed, because either may separate the
    // segments of a key. A path that is harmless with one separator can climb with the other.
    const std::vector<std::string> paths = {
        "../../etc/passwd",
        "..\\..\\x",
        "../Personal.xml",
        "../../../x",
        "..",
        "/..",
        "../",
        "Printing/../../x",
        "..\\..\\Personal",
        "/etc/passwd",
        "//etc/passwd",
        "\\..\\..\\etc\\passwd",
        "....//....//x",
        "Printing/../../../etc/passwd",
        ".",
        "./x",
        "one/two/../../x",
        "Printing/..\\..\\..\\x",
    };
    // Taken before the watch starts: making this picture opens the very directories that are
    // watched and would fill the list of events.
    const auto outsideBefore = directory.outside();
    const auto configBefore = directory.configFiles();
    {
        // The watch sees even a plain read outside, which would leave no trace in the two pictures
        // of the tree.
        DirectoryWatch watch(directory.outsideDirectories(), "config");
        Module module(directory.config());
        for (const std::string& path : paths) {
            for (const unsigned section : {0u, 1u}) {
                SCOPED_TRACE(shown(path) + " in section " + std::to_string(section));
                const KeyOutcome outcome = callWithKey(module.handle(), path, section);
                for (const ConfigStatus status : outcome.all) {
                    EXPECT_TRUE(isDocumented(status)) << statusName(status);
                }
                // Writing is the stricter half: any documented status is fine for the other calls,
                // but no write with such a key may succeed.
                EXPECT_NE(outcome.integerWrite, CFG_OK) << "a write with this key succeeded";
                EXPECT_NE(outcome.textWrite, CFG_OK) << "a write with this key succeeded";
            }
        }
        // Ends the module before the events are fetched, so what it does while closing is watched
        // too.
        module.destroy();
        const std::vector<std::string> events = watch.events();
        EXPECT_TRUE(events.empty()) << "something outside the configuration directory was "
                                       "touched, first: "
                                    << (events.empty() ? "" : events.front());
    }
    EXPECT_TRUE(directory.outside() == outsideBefore)
        << "an entry outside the configuration directory changed";
    for (const auto& [name, content] : directory.configFiles()) {
        const bool configFile = configBefore.count(name) != 0;
        // A lock file counts only if it belongs to a file that was there before:
        // "Personal.xml.lock" without its last 5 characters is "Personal.xml".
        const bool lockFile = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
                              configBefore.count(name.substr(0, name.size() - 5)) != 0;
        EXPECT_TRUE(configFile || lockFile) << "unexpected entry " << name;
        if (configFile) {
            // The test asks for files that can still be parsed, not for equal bytes, since a call
            // on a key may have saved a file again.
            EXPECT_TRUE(libxml2Reads(directory.config() + "/" + name)) << name;
        }
    }
}

TEST(HostileKeyInput, LongAndStrangeKeysNeitherCrashNorChangeAnyFile) {
    // Two keys of about a megabyte come first, 1 << 20 being 1,048,576 characters. The rest are
    // keys made of separators, empty segments, control characters and names that are no XML names.
    std::vector<std::string> paths = {
        std::string(1 << 20, 'a'),
        "Printing/" + std::string(1 << 20, 'M'),
        "",
        "/",
        "////",
        "\\\\\\\\",
        "/\\/\\/\\",
        "Printing//Margins",
        "Printing\\\\Margins",
        "Printing///",
        "Printing/Margins/Top/",
        "/Printing/Margins/Top",
        "\\Printing\\Margins\\Top",
        " ",
        "Printing/ /Top",
        "\x1b[2J\x1b[31m",
        "Printing/*",
        "Printing/(",
        "Printing/Mar.gins",
        "Printing/1Margins",
        "Printing/\xef\xbf\xbe",
    };
    std::string manySegments;  // a megabyte of segments
    // Each round adds 2 bytes, so the loop makes 524,288 segments. Here the number of segments is
    // the strain, whereas the first keys have a single huge one.
    while (manySegments.size() < (1u << 20)) {
        manySegments += "a/";
    }
    paths.push_back(manySegments + "b");
    std::string tenThousand = "Printing";
    for (int segment = 1; segment < 10000; ++segment) {
        tenThousand += "/s";
    }
    paths.push_back(tenThousand);
    // Starts at 1, because the key is passed as a C string and a zero byte would simply end it.
    // With 0x7f, added after the loop, the ASCII control characters are complete.
    for (int control = 1; control < 0x20; ++control) {
        paths.push_back("Printing/Mar" + std::string(1, static_cast<char>(control)) + "gins");
    }
    paths.push_back("Printing/Mar\x7fgins");

    // Keys that name an element the file can hold (a prefixed name, broken UTF-8 that becomes
    // U+FFFD): a write may succeed, and must then read back.
    const std::vector<std::string> storable = {"Printing/x:y", "Printing/\xff\xfe",
                                               "Printing/\xc0\xaf"};

    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", personalFile);
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    // The child gets 240 seconds, twice the default, as every key goes through a whole series of
    // calls and some keys are a megabyte long.
    const ChildRun run = runWatched(
        [&] {
            Module module(sandbox.path());
            // These keys have no fixed expectation for writes, so they have a loop of their own
            // ahead of the strict one.
            for (const std::string& path : storable) {
                const KeyOutcome outcome = callWithKey(module.handle(), path, 0);
                for (const ConfigStatus status : outcome.all) {
                    if (!isDocumented(status)) {
                        ADD_FAILURE()
                            << shown(path) + ": undocumented status " + statusName(status);
                    }
                }
                // callWithKey ended by deleting the key, so this write starts afresh. A refusal is
                // accepted, but a value reported as written has to come back as 5.
                if (setInteger(module.handle(), path, 5) == CFG_OK &&
                    module.getInteger(path) != 5) {
                    ADD_FAILURE() << shown(path) + ": a written value does not read back";
                }
            }
            for (const std::string& path : paths) {
                const KeyOutcome outcome = callWithKey(module.handle(), path, 0);
                for (const ConfigStatus status : outcome.all) {
                    if (!isDocumented(status)) {
                        ADD_FAILURE()
                            << shown(path) + ": undocumented status " + statusName(status);
                    }
                }
                // Unlike the keys that try to leave the directory, these have one correct answer
                // for a write: the key itself is at fault, not the file.
                EXPECT_EQ(statusName(outcome.integerWrite), statusName(CFG_INVALID_ARGUMENT))
                    << "setValue Integer at " + shown(path);
                EXPECT_EQ(statusName(outcome.textWrite), statusName(CFG_INVALID_ARGUMENT))
                    << "setValue Text at " + shown(path);
            }
            // Asked after all keys, deletions included, so it shows that none of them was taken
            // for a real key such as Printing or one of its children.
            if (module.getInteger("Printing/Margins/Top") != 20) {
                ADD_FAILURE() << "the file's own keys no longer read";
            }
        },
        240);
    expectCleanRun(run, "long and strange keys");
    // Both files could have been saved by the storable keys, so they are checked for being
    // readable and not for being unchanged.
    for (const char* name : {"Personal.xml", "Personal.Printing.xml"}) {
        EXPECT_TRUE(libxml2Reads(sandbox.file(name))) << name;
    }
    // A key used as part of a file name would leave an entry of its own here; only the two files
    // and their lock files are expected.
    for (const auto& entry : fs::directory_iterator(sandbox.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Personal.xml" || name == "Personal.Printing.xml" ||
                    name == "Personal.xml.lock" || name == "Personal.Printing.xml.lock")
            << "unexpected entry " << shown(name);
    }
}

// ---------------------------------------------------------------------------------------
// Lock files

TEST(HostileLockFile, LockPathThatIsNotAPlainFileFailsCleanlyAndChangesNothing) {
    const std::string lockFile = personalFile + ".lock";
    const std::vector<EntryCase> cases = {
        {"a link to a file outside",
         [&](const Sandbox& s) {
             // The target exists and holds text. This case leaves its check to the comparison of
             // the "outside" tree, which covers the bait's content and times.
             fs::create_symlink(s.file("outside/bait"), s.file("config/" + lockFile));
         },
         [](const Sandbox&) { return true; }},
        {"a dangling link to outside",
         [&](const Sandbox& s) {
             fs::create_symlink(s.file("outside/created"), s.file("config/" + lockFile));
         },
         [](const Sandbox& s) {
             // If the lock were opened through the link with permission to create, the target
             // would come into being. Looking without following links also finds a link put there.
             return !fs::exists(fs::symlink_status(s.file("outside/created")));
         }},
        {"a directory",
         [&](const Sandbox& s) { fs::create_directory(s.file("config/" + lockFile)); },
         [&](const Sandbox& s) {
             return fs::is_directory(s.file("config/" + lockFile)) &&
                    fs::is_empty(s.file("config/" + lockFile));
         }},
        {"a fifo",
         [&](const Sandbox& s) {
             // A fifo can block whoever opens it, which is why the time limit matters for this
             // case in particular.
             ASSERT_EQ(mkfifo(s.file("config/" + lockFile).c_str(), 0644), 0);
         },
         [&](const Sandbox& s) {
             return fs::is_fifo(fs::symlink_status(s.file("config/" + lockFile)));
         }},
    };
    for (const EntryCase& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        fs::create_directories(sandbox.file("config"));
        fs::create_directories(sandbox.file("outside"));
        sandbox.write("outside/bait", "bait, not a lock file\n");
        sandbox.copyFixture("values-Personal.Printing.xml", "config/" + personalFile);
        // Comes after the directories and the bait, which the links name, and before the two
        // states are taken, so that they already include the planted entry.
        test.make(sandbox);
        const auto outsideBefore = treeState(sandbox.file("outside"));
        const EntryState configBefore = entryState(sandbox.file("config/" + personalFile));
        const ChildRun run = runWatched(
            [&] {
                Module module(sandbox.file("config"));
                // Placed after the module's creation, so the count of reports starts at zero for
                // the three calls below.
                ReportLog::clear();
                // The file itself is valid and would give 20. CFG_FAILED and not CFG_NOT_FOUND
                // tells the host that reading was prevented, not that the key is missing.
                EXPECT_EQ(statusName(readText(module.handle(), "Printing/Margins/Top", nullptr)),
                          statusName(CFG_FAILED))
                    << "getValue";
                EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 1)),
                          statusName(CFG_FAILED))
                    << "setValue";
                EXPECT_EQ(statusName(deleteKey(module.handle(), "Printing/Margins")),
                          statusName(CFG_FAILED))
                    << "deleteKey";
                // One report for each of the three calls: the host must learn of every failure,
                // and of each only once.
                if (ReportLog::messages().size() != 3) {
                    ADD_FAILURE() << "expected one report per failed call, got " +
                                         std::to_string(ReportLog::messages().size());
                }
            },
            30);
        expectCleanRun(run, test.name);
        EXPECT_TRUE(test.intact(sandbox)) << "the lock path was changed";
        // The comparison covers names, content, inodes and times of everything outside, so even a
        // write of the same bytes through the link would be noticed.
        EXPECT_TRUE(treeState(sandbox.file("outside")) == outsideBefore)
            << "what the lock path points to was changed";
        EXPECT_TRUE(entryState(sandbox.file("config/" + personalFile)) == configBefore)
            << "the configuration file was changed";
    }
}

TEST(HostileLockFile, HardLinkedLockFileIsLockedButNeverWritten) {
    Sandbox sandbox;
    fs::create_directories(sandbox.file("config"));
    sandbox.write("bait", "someone else's file\n");
    sandbox.copyFixture("values-Personal.Printing.xml", "config/" + personalFile);
    // Both names now lead to one inode, and nothing about the file's kind gives this away. The
    // lock may be taken on it, but not a single byte may be written.
    ASSERT_EQ(link(sandbox.file("bait").c_str(), sandbox.file("config/Personal.xml.lock").c_str()),
              0);
    // Taken after the link is made, because adding a link changes the link count and the status
    // time of the bait.
    const EntryState before = entryState(sandbox.file("bait"));
    {
        // The block limits the module's life, so the lock file has been let go before the bait is
        // compared.
        Module module(sandbox.file("config"));
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(statusName(setInteger(module.handle(), "Printing/Margins/Top", 21)), "CFG_OK");
        EXPECT_EQ(statusName(deleteKey(module.handle(), "Printing/Duplex")), "CFG_OK");
    }
    EXPECT_TRUE(entryState(sandbox.file("bait")) == before) << "the linked file was changed";
}

}  // namespace
