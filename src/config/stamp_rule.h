// How the stamps of one configuration directory's files are taken, and when a stamp proves
// that the file has not changed since.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "config/file_stamp.h"
#include "support/file_system_kind.h"

// The stamp of the file at `path` as the file's server knows it now: a network file system's
// client asks its server instead of answering from the attributes it cached (statx with
// AT_STATX_FORCE_SYNC), and a name that led to a file replaced on the server meanwhile is
// looked up again. Follows symbolic links. Throws as readFileStamp.
FileStamp readRevalidatedFileStamp(const std::string& path);

// One rule for every reader and writer of a directory: chosen once, by the kind of file system
// that holds the directory, and by the clock that gives its files their times.
//
// A file's times come from the kernel's coarse clock, cut to the file system's granularity,
// so two writes within one tick of that clock may leave a file with one stamp: same inode
// (ext2 and ext3 even give a new file the inode number just freed), same size, same times.
// So a stamp proves the file unchanged only when it was read at least a tick after the file's
// last status change: every later change then gives the file a later status-change time,
// which no one can set back. A stamp read within that tick is unproven, the racily clean
// case of git's index: the document read with it must be confirmed by the file's content at
// its next use.
//
// The tick is measured, not assumed: the resolution of the coarse clock (the kernel's
// jiffy, 4 ms at 250 Hz, 10 ms at 100 Hz), and the granularity the file system keeps, seen in
// the stamp itself (a status-change time whose nanoseconds are all zero is taken for a file
// system that keeps seconds, and two of them are allowed for those that keep two; one of
// whole milliseconds for a file system that keeps those). On a network file system the times
// come from the server's clock: a further allowance covers a server clock that lags this
// machine's by up to networkClockAllowance. A clock set back by more than the tick lets an
// earlier stamp pass for proven; that is the one case the rule does not cover.
class StampRule {
  public:
    // A server clock behind this machine's by less than this is covered on network file
    // systems.
    static constexpr int64_t networkClockAllowance = 2'000'000'000;  // nanoseconds

    explicit StampRule(Pellux::Util::FileSystemKind fileSystem);

    Pellux::Util::FileSystemKind fileSystem() const { return fileSystem_; }
    // The coarse clock's tick, in nanoseconds.
    int64_t clockTick() const { return clockTick_; }

    // The moment to sample, on the clock that file times come from, before a stamp is read.
    static timespec now();

    // The stamp of the configuration file at `path` now: asked of the server on a network
    // file system (readRevalidatedFileStamp), else the kernel's own (readFileStamp), which is
    // current. Throws as readFileStamp.
    FileStamp current(const std::string& path) const;

    // True when `stamp`, read after the moment `sampledBefore` (from now()), proves that any
    // later change of the file gives it another stamp.
    bool proves(const FileStamp& stamp, const timespec& sampledBefore) const;

  private:
    Pellux::Util::FileSystemKind fileSystem_;
    int64_t clockTick_;
};
