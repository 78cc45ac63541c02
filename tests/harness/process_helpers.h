// Helpers for tests across processes and failures (their children are ChildProcess): locks
// held by another process, the observable state of a file, and libxml2's own verdict on it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "harness/child_process.h"

namespace vemra_test {

// Moves the calling process into a mount namespace of its own, so that what it mounts goes
// with it (a crashed test leaves no mount behind); false where that is not permitted.
inline bool enterOwnMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Makes the directory `directory` (with `mode`) and mounts a file system of `type` with
// `options` on it, in a mount namespace of the process's own where possible; false, with
// errno set, when the directory or the mount is refused.
inline bool mountOwnFileSystem(const std::string& directory, const char* type, const char* options,
                               mode_t mode = 0755) {
    if (mkdir(directory.c_str(), mode) != 0) {
        return false;
    }
    enterOwnMountNamespace();
    return mount(type, directory.c_str(), type, MS_NOSUID | MS_NODEV, options) == 0;
}

// Takes a POSIX record lock (F_SETLK) over the whole file, as Boost.Interprocess' file_lock
// and other programs lock: it belongs to the calling process.
inline bool takeRecordLock(int descriptor, short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return fcntl(descriptor, F_SETLK, &range) == 0;
}

// Another process holding a POSIX record lock of `type` (F_RDLCK or F_WRLCK) over the whole
// file `lockFilePath` (created when missing) until release() or the end of the scope.
class ForeignLock {
  public:
    ForeignLock(const std::string& lockFilePath, short type)
        : child_([this, lockFilePath, type] {
              const int descriptor = open(lockFilePath.c_str(), O_RDWR | O_CREAT, 0666);
              if (descriptor < 0 || !takeRecordLock(descriptor, type)) {
                  return 2;
              }
              held_.notify();
              return release_.waitFor(120000) ? 0 : 3;
          }) {}

    // Waits until the lock is held; false when the child could not take it.
    bool held() { return held_.waitFor(); }
    // Lets the lock go and ends the child; its exit status, 0 when all went well.
    int release() {
        release_.notify();
        return child_.wait();
    }

  private:
    Signal held_;
    Signal release_;
    ChildProcess child_;
};

// Whether another process could take a POSIX record lock of `type` on the file right now.
inline bool otherProcessCanLock(const std::string& lockFilePath, short type) {
    ChildProcess probe([&] {
        const int descriptor = open(lockFilePath.c_str(), O_RDWR);
        return descriptor >= 0 && takeRecordLock(descriptor, type) ? 0 : 1;
    });
    return probe.wait() == 0;
}

// What can be seen of a file (or of a link, a directory...) from outside: enough to tell that
// nobody touched it.
struct FileState {
    bool exists = false;
    std::string bytes;       // of a regular file
    std::string linkTarget;  // of a symbolic link
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    off_t size = 0;
    nlink_t links = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileState& other) const {
        const auto same = [](const timespec& left, const timespec& right) {
            return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
        };
        return exists == other.exists && bytes == other.bytes && linkTarget == other.linkTarget &&
               inode == other.inode && owner == other.owner && group == other.group &&
               mode == other.mode && size == other.size && links == other.links &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

inline FileState fileState(const std::string& path) {
    FileState state;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return state;
    }
    state.exists = true;
    state.inode = status.st_ino;
    state.owner = status.st_uid;
    state.group = status.st_gid;
    state.mode = status.st_mode;
    state.size = status.st_size;
    state.links = status.st_nlink;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    if (S_ISREG(status.st_mode)) {
        std::ifstream stream(path, std::ios::binary);
        std::ostringstream content;
        content << stream.rdbuf();
        state.bytes = content.str();
    } else if (S_ISLNK(status.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        state.linkTarget = target.substr(0, length > 0 ? static_cast<size_t>(length) : 0);
    }
    return state;
}

// Expects the file at `path` to be exactly as `before` saw it: the same bytes in the same
// file, with the same owner, mode and modification time.
inline void expectUnchanged(const FileState& before, const std::string& path) {
    SCOPED_TRACE("file " + path);
    const FileState now = fileState(path);
    ASSERT_EQ(now.exists, before.exists);
    EXPECT_TRUE(now.bytes == before.bytes) << "the content changed: " << before.bytes.size()
                                           << " bytes before, " << now.bytes.size() << " now";
    EXPECT_EQ(now.inode, before.inode);
    EXPECT_EQ(now.owner, before.owner);
    EXPECT_EQ(now.group, before.group);
    EXPECT_EQ(now.mode, before.mode);
    EXPECT_EQ(now.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(now.modified.tv_nsec, before.modified.tv_nsec);
}

struct XmlDocumentRelease {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using ParsedXml = std::unique_ptr<xmlDoc, XmlDocumentRelease>;

// The file as libxml2 reads it with its default limits (no XML_PARSE_HUGE) and without the
// network; null when it cannot be parsed.
inline ParsedXml parseXmlFile(const std::string& path) {
    return ParsedXml(xmlReadFile(path.c_str(), nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The same verdict for a text in memory.
inline bool parsesAsXml(const std::string& text) {
    return ParsedXml(
               xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) != nullptr;
}

// A report as the entry points format it: unit, revision, line, then the description.
inline std::string boundaryReport(int line, const std::string& description) {
    return "DLLInterface $Revision: 1.2 $ " + std::to_string(line) + ": " + description;
}

class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vemra_test
