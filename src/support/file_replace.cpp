#include "support/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "support/extended_attributes.h"
#include "support/file_descriptor.h"
#include "support/file_entry.h"
#include "support/file_refusal.h"
#include "support/file_system_kind.h"
#include "support/file_writing.h"
#include "support/in_place_save.h"
#include "support/stale_handle.h"

namespace Pellux::Util {
namespace {

// Never ends in ".xml": a leftover is never taken for a configuration file.
constexpr char temporarySuffix[] = ".tmp";

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(int directory, std::string name)
        : directory_(directory), name_(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }

    const std::string& name() const { return name_; }
    void keep() { name_.clear(); }

  private:
    int directory_;
    std::string name_;
};

struct stat statusOf(int descriptor) {
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        throwSystemError(errno);
    }
    return status;
}

void requireExpected(const struct stat& status, const FileIdentity& expected) {
    if (!S_ISREG(status.st_mode) || status.st_dev != expected.device ||
        status.st_ino != expected.inode) {
        throw std::system_error(FileRefusal::replaced);
    }
}

// True when no one but the saving user (and the superuser) may add names to the directory.
bool onlyWeMayWrite(int directory) {
    const struct stat status = statusOf(directory);
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file that someone else owns, in a directory whose names others may add, may have come
// there as a hard link planted to a file of a third user (where the kernel's protected hard
// links are off): it is written in place only when it has no other name. Splitting it by a
// rename would not be safe either: the new file would be the saving user's, with content
// read through the planted name.
void requireNoForeignHardLink(const struct stat& status, int directory) {
    if (status.st_uid != ::geteuid() && status.st_nlink > 1 && !onlyWeMayWrite(directory)) {
        throw std::system_error(FileRefusal::foreignHardLink);
    }
}

// The status of the file just saved, for the caller's stamp. Past the point where the save took
// effect, a failure to read it must not turn the save into a failure: an empty status makes
// the next operation parse the file again instead.
struct stat savedStatus(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        status = {};
    }
    return status;
}

// This machine's name, as part of the names of its temporary files.
std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "host";
    }
    std::string text(name);
    for (char& character : text) {
        if (character == '/') {
            character = '_';
        }
    }
    return text;
}

// Removes the temporary files of `name` that processes of this machine left when they died:
// those named `prefix` + pid + ".tmp" whose process is gone. Those of other machines, and of
// processes still alive, stay: such a writer may still be saving, having lost its lock, and
// must fail for that reason, not because its file went.
void removeLeftoversOfThisMachine(int directory, const std::string& prefix) {
    const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listed);
    if (entries == nullptr) {
        ::close(listed);
        return;
    }
    const std::string suffix = temporarySuffix;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
            continue;
        }
        const pid_t process = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
        if (process > 0 && ::kill(process, 0) != 0 && errno == ESRCH) {
            ::unlinkat(directory, name.c_str(), 0);
        }
    }
    ::closedir(entries);
}

// Gives none, having changed nothing, when the directory refuses the temporary file or the
// new file cannot get the original's group.
std::optional<struct stat> replaceThroughTemporaryFile(const FileEntry& entry,
                                                       FileDescriptor& original,
                                                       const struct stat& old,
                                                       const std::string& bytes,
                                                       const std::function<void()>& beforeCommit) {
    const int directory = entry.directory.get();
    // On a local file system one fixed name per file: the caller holds the file's exclusive
    // lock, which no one can take from it there, so a temporary file already there is a
    // leftover of a writer that died, and goes. Leftovers never pile up, and a name planted by
    // someone else is never followed. On a network file system a writer cut off from the
    // server for longer than its lease loses its lock while it writes: each machine's process
    // names its own temporary file, so that no writer removes another's, and removes only
    // leftovers of dead processes of its own machine.
    std::string temporaryName = entry.name + temporarySuffix;
    if (fileSystemKindOf(directory) == FileSystemKind::network) {
        const std::string prefix = entry.name + "." + hostName() + ".";
        removeLeftoversOfThisMachine(directory, prefix);
        temporaryName = prefix + std::to_string(::getpid()) + temporarySuffix;
    }
    if (::unlinkat(directory, temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno == EACCES || errno == EPERM) {
            return std::nullopt;
        }
        throwSystemError(errno);
    }
    FileDescriptor file(::openat(directory, temporaryName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                 0600));
    if (file.get() < 0) {
        if (errno == EACCES || errno == EPERM) {
            return std::nullopt;
        }
        throwSystemError(errno);
    }
    TemporaryFile temporary(directory, temporaryName);
    if (old.st_gid != getegid() && ::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        return std::nullopt;
    }
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) {
        throwSystemError(errno);
    }
    // After the mode: an access ACL sets the group bits as its mask.
    copyExtendedAttributes(original.get(), file.get());
    // Nothing more is read from the original, and it must not be open when the new file is
    // renamed over it: an NFS client renames a file that it holds open out of the way first
    // (to a ".nfs" name), and between its two renames other machines find no file at all.
    original.close();
    try {
        writeAll(file.get(), bytes, 0);
        syncFile(file.get());
    } catch (const std::system_error&) {
        // A writer that lost its lock (on a network file system) may meet that first as a
        // failed write or flush: the lost lock is what it reports then.
        if (beforeCommit) {
            beforeCommit();
        }
        throw;
    }
    if (beforeCommit) {
        beforeCommit();
    }
    // A rename over the name replaces whatever the name is then, a link planted meanwhile
    // included; it never writes through it.
    if (::renameat(directory, temporary.name().c_str(), directory, entry.name.c_str()) != 0) {
        throwSystemError(errno);
    }
    temporary.keep();
    // Taken after the rename, which changes the status-change time. The close reports
    // nothing that the flush above did not: its errors come after the save took effect.
    const struct stat saved = savedStatus(file.get());
    // The rename is in the directory: only its flush makes the new file survive a power loss.
    // A failure here is reported, although the new content is in place by now.
    syncDirectory(directory, file.get());
    return saved;
}

struct OpenedEntry {
    FileEntry entry;
    FileDescriptor file;
    struct stat status;
};

// The file at `path`, opened for reading without following a link and without waiting (a
// fifo renamed into place must not block), with its status. A stale handle of a network file
// system is looked up again: whatever the name then leads to must still be the file read
// under the lock.
OpenedEntry openOriginal(const std::string& path) {
    return retryStaleHandleThrowing([&] {
        FileEntry entry = findFileEntry(path);
        FileDescriptor file(openFileEntry(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (file.get() < 0) {
            throwSystemError(errno);
        }
        const struct stat status = statusOf(file.get());
        return OpenedEntry{std::move(entry), std::move(file), status};
    });
}

}  // namespace

struct stat replaceFileContent(const std::string& path, const std::string& bytes,
                               const FileIdentity& expected, const std::string& blank,
                               const std::function<void()>& beforeCommit) {
    requireWithinFileSizeLimit(bytes.size());
    OpenedEntry opened = openOriginal(path);
    const FileEntry& entry = opened.entry;
    FileDescriptor& original = opened.file;
    const struct stat& old = opened.status;
    requireExpected(old, expected);
    // A rename gives the file a new owner, and splits it from its other hard links.
    const bool keepsLinks = old.st_nlink > 1 && onlyWeMayWrite(entry.directory.get());
    if (old.st_uid == geteuid() && !keepsLinks) {
        if (std::optional<struct stat> saved =
                replaceThroughTemporaryFile(entry, original, old, bytes, beforeCommit)) {
            return *saved;
        }
    }
    requireNoForeignHardLink(old, entry.directory.get());
    FileDescriptor file(openFileEntry(entry, O_RDWR | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        throwSystemError(errno);
    }
    const struct stat reopened = statusOf(file.get());
    requireExpected(reopened, expected);
    requireNoForeignHardLink(reopened, entry.directory.get());
    if (beforeCommit) {
        beforeCommit();
    }
    saveInPlace(file.get(), bytes, blank);
    return savedStatus(file.get());
}

}  // namespace Pellux::Util
