// Hostile keys: key paths that try to leave the configuration directory, and long and strange
// ones (a megabyte long, ten thousand segments, control characters, broken UTF-8). No call
// may touch anything outside the directory, crash, or change a file with a key it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness/hostile_calls.h"

namespace {

using namespace vemra_test::hostile;

// Watches directories for anything that opens, reads, creates, changes or removes an entry
// in them. The configuration directory itself is expected to be opened from its parent.
class DirectoryWatch {
  public:
    // inotify does not descend into subdirectories, so a directory missing from the list goes
    // unwatched. IN_NONBLOCK lets events() drain the queue and return instead of waiting for the
    // next event.
    DirectoryWatch(const std::vector<std::string>& directories, std::string ignoredChild)
        : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), ignoredChild_(ignoredChild) {
        for (const std::string& directory : directories) {
            const int watch = inotify_add_watch(descriptor_, directory.c_str(), IN_ALL_EVENTS);
            if (watch < 0) {
                ADD_FAILURE() << "inotify_add_watch " << directory << ": " << std::strerror(errno);
            }
            // An event carries just the number of its watch, so this map is what turns it back
            // into a directory name for the report.
            watched_[watch] = directory;
        }
    }
    // A copy would share the descriptor, and both destructors would close it.
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch() { close(descriptor_); }

    // The events seen so far, as "directory/name: kind" texts.
    std::vector<std::string> events() {
        std::vector<std::string> seen;
        // The records are read in place through a cast, so the buffer needs their alignment. It
        // must also hold at least one record with the longest file name, or read() fails.
        alignas(inotify_event) char buffer[65536];
        ssize_t count;
        // Reading consumes the queue: the loop ends when read() finds nothing pending, and a
        // second call returns just what happened in between.
        while ((count = read(descriptor_, buffer, sizeof buffer)) > 0) {
            for (char* cursor = buffer; cursor < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(cursor);
                // Records vary in length: a fixed header plus `len` bytes of padded name. The
                // cursor moves on before the checks below, so that their `continue` cannot stay on
                // the same record.
                cursor += sizeof(inotify_event) + event->len;
                // An event about the watched directory itself has no name, and is reported as
                // "directory/".
                const std::string name = event->len > 0 ? event->name : "";
                // Opening, listing and closing the ignored child sets just these bits. One further
                // bit, such as IN_CREATE or IN_ATTRIB, and the event is reported even for that
                // child.
                const uint32_t harmless = IN_OPEN | IN_CLOSE_NOWRITE | IN_ACCESS | IN_ISDIR;
                if (name == ignoredChild_ && (event->mask & ~harmless) == 0) {
                    continue;
                }
                // The kernel sends this when a watch ends; it is no access to the directory.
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

// A configuration directory two levels below an outer sandbox, with bait files wherever a
// key that escapes the directory could land.
class NestedConfigDirectory {
  public:
    // From one/two/config, ".." lands in one/two, "../.." in one and "../../.." in the sandbox
    // itself, so bait is laid on all three levels. "../../etc/passwd", for example, would reach
    // one/etc/passwd.
    NestedConfigDirectory() : config_(sandbox_.path() + "/one/two/config") {
        fs::create_directories(config_);
        for (const char* directory : {"etc", "one/etc", "one/two/etc"}) {
            fs::create_directories(sandbox_.file(directory));
            writeFile(sandbox_.file(std::string(directory) + "/passwd"), "bait\n");
        }
        // These names fit keys used as a path as they stand ("../../../x") and keys that get
        // ".xml" appended ("..\..\Personal").
        for (const char* name : {"Personal.xml", "x", "Personal.Printing.xml", "Shared.xml"}) {
            writeFile(sandbox_.file(std::string("one/two/") + name), "<bait/>\n");
            writeFile(sandbox_.file(std::string("one/") + name), "<bait/>\n");
            writeFile(sandbox_.file(name), "<bait/>\n");
        }
        writeFile(config_ + "/Personal.xml", fixture("values-Personal.Printing.xml"));
        writeFile(config_ + "/Personal.Printing.xml", fixture("values-Personal.Printing.xml"));
        writeFile(config_ + "/Shared.xml", fixture("values-Personal.Printing.xml"));
    }

    const std::string& outer() const { return sandbox_.path(); }
    const std::string& config() const { return config_; }
    // Has to list the directories the constructor makes outside config_, because DirectoryWatch
    // does not look below the ones it is given. A new bait directory must be added here too.
    std::vector<std::string> outsideDirectories() const {
        return {outer(),
                outer() + "/etc",
                outer() + "/one",
                outer() + "/one/etc",
                outer() + "/one/two",
                outer() + "/one/two/etc"};
    }
    std::map<std::string, FileState> outside() const { return treeState(outer(), config_); }
    // Looks at the top level alone. A subdirectory is recorded by name with a marker text, so an
    // unexpected one still shows up without being read.
    std::map<std::string, std::string> configFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(config_)) {
            files[entry.path().filename().string()] =
                entry.is_regular_file() ? readFile(entry.path().string()) : "<not a file>";
        }
        return files;
    }

  private:
    // Must stay declared before config_, whose initializer uses the sandbox's path.
    Sandbox sandbox_;
    std::string config_;
};

// Every call a host can make with `path`; gives the statuses of the writes, which must fail.
struct KeyOutcome {
    std::vector<ConfigStatus> all;
    // Both writes start as CFG_OK, the value the tests reject for a refused key, so a write that
    // was never made cannot pass for a refusal.
    ConfigStatus integerWrite = CFG_OK;
    ConfigStatus textWrite = CFG_OK;
};

// Every status of `outcome` is one of the documented ones.
void expectDocumented(const KeyOutcome& outcome, const std::string& path) {
    for (const ConfigStatus status : outcome.all) {
        EXPECT_TRUE(isDocumented(status))
            << shown(path) << ": undocumented status " << statusName(status);
    }
}

// The reads come first and see the file before this key's writes; the delete comes last, so that a
// key which did get stored is removed again. The walk adds its opening status and however many
// statuses its steps gave, so `all` has no fixed length.
KeyOutcome callWithKey(ConfigModuleHandle module, const std::string& path, unsigned section) {
    KeyOutcome outcome;
    std::string ignored;
    outcome.all.push_back(readText(module, path, &ignored, section));
    outcome.all.push_back(readAny(module, path, section));
    int32_t flags = 0;
    outcome.all.push_back(query(module, path, &flags, section));
    const Walked walked = walkFrom(module, path, section);
    outcome.all.push_back(walked.opened);
    outcome.all.insert(outcome.all.end(), walked.statuses.begin(), walked.statuses.end());
    outcome.integerWrite = setInteger(module, path, 1, section);
    outcome.textWrite = setText(module, path, "x", section);
    outcome.all.push_back(outcome.integerWrite);
    outcome.all.push_back(outcome.textWrite);
    outcome.all.push_back(deleteKey(module, path, section));
    return outcome;
}

TEST(HostileKeyInput, KeysThatTryToLeaveTheDirectoryTouchNothingOutsideIt) {
    NestedConfigDirectory directory;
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
    // Both snapshots are taken before the watch exists, since reading the bait files would itself
    // raise events.
    const auto outsideBefore = directory.outside();
    const auto configBefore = directory.configFiles();
    {
        DirectoryWatch watch(directory.outsideDirectories(), "config");
        // Created after the watch, so that what the module does while opening is observed as well.
        Module module(directory.config());
        for (const std::string& path : paths) {
            for (const unsigned section : {0u, 1u}) {
                SCOPED_TRACE(shown(path) + " in section " + std::to_string(section));
                const KeyOutcome outcome = callWithKey(module.handle(), path, section);
                for (const ConfigStatus status : outcome.all) {
                    EXPECT_TRUE(isDocumented(status)) << statusName(status);
                }
                EXPECT_NE(outcome.integerWrite, CFG_OK) << "a write with this key succeeded";
                EXPECT_NE(outcome.textWrite, CFG_OK) << "a write with this key succeeded";
            }
        }
        // Destroyed before the events are collected, so that accesses made during shutdown count
        // too. The second snapshot of the outside has to wait until after that, for it reads the
        // watched directories.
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
        // A lock file may appear beside a file that was there before: "Personal.xml.lock" without
        // its last five characters is "Personal.xml", which is known. "x.lock" is reported, as
        // there was no "x". The length test comes first to keep the subtraction from wrapping
        // around on short names.
        const bool lockFile = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
                              configBefore.count(name.substr(0, name.size() - 5)) != 0;
        EXPECT_TRUE(configFile || lockFile) << "unexpected entry " << name;
        if (configFile) {
            EXPECT_TRUE(libxml2Reads(directory.config() + "/" + name)) << name;
        }
    }
}

TEST(HostileKeyInput, LongAndStrangeKeysNeitherCrashNorChangeAnyFile) {
    // Each of these must be refused with CFG_INVALID_ARGUMENT. The last is well-formed UTF-8 for
    // U+FFFE, a character XML 1.0 does not allow, unlike the broken bytes in `storable`.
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
    // Two bytes a round give 524,288 segments. The final "b" keeps the key from ending in a
    // separator, which is a case of its own above.
    while (manySegments.size() < (1u << 20)) {
        manySegments += "a/";
    }
    paths.push_back(manySegments + "b");
    std::string tenThousand = "Printing";
    // Counts from 1 because "Printing" is already the first of the ten thousand segments.
    for (int segment = 1; segment < 10000; ++segment) {
        tenThousand += "/s";
    }
    paths.push_back(tenThousand);
    // Covers 1 to 31, tab and line breaks included, in the middle of a segment that is otherwise
    // valid.
    for (int control = 1; control < 0x20; ++control) {
        paths.push_back("Printing/Mar" + std::string(1, static_cast<char>(control)) + "gins");
    }
    // The hex escape ends at "g", which is no hex digit; a letter from a to f there would be taken
    // into it.
    paths.push_back("Printing/Mar\x7fgins");

    // Keys that name an element the file can hold (a prefixed name, broken UTF-8 that becomes
    // U+FFFD): a write may succeed, and must then read back.
    const std::vector<std::string> storable = {"Printing/x:y", "Printing/\xff\xfe",
                                               "Printing/\xc0\xaf"};

    Sandbox sandbox;
    sandbox.copyFixture("values-Personal.Printing.xml", personalFile);
    sandbox.copyFixture("values-Personal.Printing.xml", "Personal.Printing.xml");
    const ChildRun run = runWatched(
        [&] {
            Module module(sandbox.path());
            for (const std::string& path : storable) {
                const KeyOutcome outcome = callWithKey(module.handle(), path, 0);
                expectDocumented(outcome, path);
                // callWithKey has just deleted the key, so this is a fresh write. It uses 5 where
                // callWithKey wrote 1, so a leftover value cannot pass as read back. A refused
                // write is accepted here and skips the read.
                if (setInteger(module.handle(), path, 5) == CFG_OK &&
                    module.getInteger(path) != 5) {
                    ADD_FAILURE() << shown(path) + ": a written value does not read back";
                }
            }
            for (const std::string& path : paths) {
                const KeyOutcome outcome = callWithKey(module.handle(), path, 0);
                expectDocumented(outcome, path);
                // Stricter than the test above, which accepts any failing status. Comparing names
                // makes a mismatch readable.
                EXPECT_EQ(statusName(outcome.integerWrite), statusName(CFG_INVALID_ARGUMENT))
                    << "setValue Integer at " + shown(path);
                EXPECT_EQ(statusName(outcome.textWrite), statusName(CFG_INVALID_ARGUMENT))
                    << "setValue Text at " + shown(path);
            }
            // Several refused keys are near spellings of this one, such as "/Printing/Margins/Top"
            // and "Printing/Margins/Top/". Had one been taken for it, callWithKey would have
            // overwritten the 20 or deleted the key.
            if (module.getInteger("Printing/Margins/Top") != 20) {
                ADD_FAILURE() << "the file's own keys no longer read";
            }
        },
        240);
    expectCleanRun(run, "long and strange keys");
    // Values stored under the `storable` keys are still in the file, so this also checks that such
    // names leave it parseable by another XML reader.
    for (const char* name : {"Personal.xml", "Personal.Printing.xml"}) {
        EXPECT_TRUE(libxml2Reads(sandbox.file(name))) << name;
    }
    // A key used as a file name would leave an extra entry here. Its name could hold control
    // characters, hence shown() in the message.
    for (const auto& entry : fs::directory_iterator(sandbox.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "Personal.xml" || name == "Personal.Printing.xml" ||
                    name == "Personal.xml.lock" || name == "Personal.Printing.xml.lock")
            << "unexpected entry " << shown(name);
    }
}

}  // namespace
