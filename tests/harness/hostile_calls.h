// Calls and checks shared by the tests of hostile input: every call a host can make on a key,
// a walk below a key, children watched for hangs and unbounded memory, and what a directory
// tree looks like from outside.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace vemra_test::hostile {

namespace fs = std::filesystem;

// What every test of hostile input uses, so that `using namespace vemra_test::hostile` is all
// it needs.
using vemra_test::ChildProcess;
using vemra_test::FileState;
using vemra_test::fileState;
using vemra_test::fixture;
using vemra_test::Module;
using vemra_test::readFile;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::statusName;
using vemra_test::table;
using vemra_test::writeFile;

inline const std::string personalFile = "Personal.xml";

// A key path shortened for messages: some of them are a megabyte long.
inline std::string shown(const std::string& path) {
    std::string printable;
    for (char character : path.substr(0, 60)) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            printable += escaped;
        } else {
            printable += character;
        }
    }
    return path.size() > 60 ? printable + "... (" + std::to_string(path.size()) + " bytes)"
                            : printable;
}

// ---------------------------------------------------------------------------------------
// Children under a watchdog

// How a watched child ended: its status as ChildProcess::wait gives it, and the largest
// resident size the watch saw.
struct ChildRun {
    int status = 0;
    long peakRssKb = 0;
};

// Runs `checks` in a child whose expectations count, and watches it: killed when it runs
// longer than `seconds` or its resident memory grows beyond `memoryLimitMb`.
inline ChildRun runWatched(const std::function<void()>& checks, int seconds = 120,
                           long memoryLimitMb = 1536) {
    table();  // loaded before the fork, so that the child does not load it again
    ChildProcess child = ChildProcess::checking(checks);
    ChildRun run;
    run.status = child.wait(std::chrono::seconds(seconds), memoryLimitMb * 1024);
    run.peakRssKb = child.peakResidentKb();
    return run;
}

// Fails the test for a child that did not end by itself or whose expectations broke.
inline void expectCleanRun(const ChildRun& run, const std::string& what) {
    SCOPED_TRACE(what);
    if (run.status == vemra_test::childTimedOut) {
        ADD_FAILURE() << "hangs: still running after its time, killed";
    } else if (run.status == vemra_test::childOverMemory) {
        ADD_FAILURE() << "memory is not bounded: resident size reached " << run.peakRssKb / 1024
                      << " MB, killed";
    } else if (run.status > 128) {
        ADD_FAILURE() << "crashed with signal " << run.status - 128 << " ("
                      << strsignal(run.status - 128) << ")";
    } else {
        EXPECT_EQ(run.status, 0) << "an expectation failed in the child (see above)";
    }
}

// ---------------------------------------------------------------------------------------
// Calls through the table

inline ConfigStatus readText(ConfigModuleHandle module, const std::string& path, std::string* text,
                             unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section, Text);
    key.defaultText = "(default)";
    ConfigValue value{};
    const ConfigStatus status = table().getValue(module, &key, &value);
    if (status == CFG_OK && value.type == Text) {
        if (text != nullptr) {
            *text = value.text;
        }
        table().freeValue(module, &value);
    }
    return status;
}

inline ConfigStatus readAny(ConfigModuleHandle module, const std::string& path,
                            unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section, Any);
    ConfigValue value{};
    const ConfigStatus status = table().getValue(module, &key, &value);
    if (status == CFG_OK && value.type == Text) {
        table().freeValue(module, &value);
    }
    return status;
}

inline ConfigStatus setInteger(ConfigModuleHandle module, const std::string& path, int number,
                               unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue value{};
    value.type = Integer;
    value.integer = number;
    return table().setValue(module, &key, &value);
}

inline ConfigStatus setText(ConfigModuleHandle module, const std::string& path,
                            const std::string& text, unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue value{};
    value.type = Text;
    value.text = text.c_str();
    return table().setValue(module, &key, &value);
}

inline ConfigStatus deleteKey(ConfigModuleHandle module, const std::string& path,
                              unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    return table().deleteKey(module, &key);
}

inline ConfigStatus query(ConfigModuleHandle module, const std::string& path, int32_t* flags,
                          unsigned section = 0) {
    ConfigKey key = makeKey(path.c_str(), section);
    return table().queryKey(module, &key, flags);
}

// Everything a walk from `path` down reports: each child's path, its text content, and its
// value read as text.
struct Walked {
    ConfigStatus opened = CFG_FAILED;
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    std::vector<ConfigStatus> statuses;
};

inline void walkBelow(ConfigModuleHandle module, ConfigIteratorHandle iterator, Walked& walked,
                      int depth) {
    for (int step = 0; step < 10000; ++step) {
        ConfigKey entry{};
        const ConfigStatus status = table().nextChild(iterator, &entry);
        if (status == CFG_NO_MORE_CHILDREN) {
            return;
        }
        walked.statuses.push_back(status);
        if (status != CFG_OK) {
            continue;
        }
        const std::string path = entry.path;
        walked.paths.push_back(path);
        if (entry.contentText != nullptr) {
            walked.texts.emplace_back(entry.contentText);
            std::free(entry.contentText);
        }
        table().freeEntry(iterator, &entry);
        std::string value;
        if (readText(module, path, &value, entry.section) == CFG_OK) {
            walked.texts.push_back(value);
        }
        ConfigIteratorHandle children = nullptr;
        if (depth < 64 && table().openCurrentChildren(iterator, &children) == CFG_OK) {
            walkBelow(module, children, walked, depth + 1);
            table().closeChildren(children);
        }
    }
}

inline Walked walkFrom(ConfigModuleHandle module, const std::string& path, unsigned section = 0) {
    Walked walked;
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigIteratorHandle iterator = nullptr;
    walked.opened = table().openChildren(module, &key, &iterator);
    if (walked.opened == CFG_OK) {
        walkBelow(module, iterator, walked, 0);
        table().closeChildren(iterator);
    }
    return walked;
}

inline bool isDocumented(ConfigStatus status) {
    return status == CFG_OK || status == CFG_FAILED || status == CFG_NOT_FOUND ||
           status == CFG_INVALID_ARGUMENT || status == CFG_INVALID_VALUE ||
           status == CFG_NO_MORE_CHILDREN;
}

// libxml2's own verdict on a file, read the way the module reads.
inline bool libxml2Reads(const std::string& path) {
    return parseXmlFile(path) != nullptr;
}

// ---------------------------------------------------------------------------------------
// What a directory tree looks like from outside

// Every entry below `root` (relative path → state), not descending into `skipped`.
inline std::map<std::string, FileState> treeState(const std::string& root,
                                                  const std::string& skipped = {}) {
    std::map<std::string, FileState> tree;
    std::error_code ignored;
    for (auto entry = fs::recursive_directory_iterator(root, ignored);
         entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
        const std::string path = entry->path().string();
        if (!skipped.empty() && path == skipped) {
            // Its own times change with every lock file made inside it.
            entry.disable_recursion_pending();
            continue;
        }
        tree[fs::relative(entry->path(), root).string()] = fileState(path);
    }
    return tree;
}

// An entry planted where a file or a lock file is expected: how to make it, and whether it is
// still as it was made.
struct EntryCase {
    const char* name;
    std::function<void(const Sandbox&)> make;
    std::function<bool(const Sandbox&)> intact;
};

}  // namespace vemra_test::hostile
