// How a module reads its configuration files: the one routine every reader and writer goes
// through to get a file's document current with the file on disk.
//
// A read takes the file's shared lock (or skips it where that is as safe, see read()), takes
// the file's stamp by the directory's StampRule, and parses the file only when the cached
// document does not stand for it; a stamp too young to prove the file unchanged is confirmed
// by the file's bytes at the next use. Writers hold the exclusive lock and get their document
// through documentUnderLock(), by the same proof. A file that does not parse is remembered by
// its stamp and not parsed again while it stays.
#pragma once

#include <memory>
#include <string>

#include "config/cached_document.h"
#include "config/document_parse.h"
#include "config/stamp_rule.h"
#include "config/stored_file.h"
#include "config/trusted_reads.h"
#include "config/xml_document.h"
#include "support/file_events.h"
#include "support/file_system_kind.h"
#include "support/generation_page.h"
#include "support/reader_writer_lock.h"

class DocumentStore {
  public:
    // When a read takes the shared lock: always (getValue and openSection, as every reader of
    // the protocol does), or only when it must parse, through a lock file it never creates
    // (queryKey, openChildren).
    enum class Locking { always, whenParsing };

    explicit DocumentStore(Pellux::Util::FileSystemKind fileSystem);

    const StampRule& stamps() const { return stamps_; }

    // Follows the changes of the module's `directory` as they happen, where it lies on a local
    // file system and inotify can watch it, so that a cached read of a file nothing happened
    // to makes one system call. Elsewhere every cached read takes the exact path.
    void watchDirectory(const std::string& directory);
    // Trusts the writers of `directory` (trusted_reads.h), where it lies on a local file system
    // and its generation page is safe or can be made so; elsewhere reads stay as they are.
    // Throws std::bad_alloc.
    void trustWriters(const std::string& directory);

    // Brackets a write of the file at `path` (in the watched directory) for a writer holding
    // its exclusive lock: its counter on the directory's generation page, where there is one,
    // odd from here until the object ends. Never throws for a missing or refused page.
    Pellux::Util::WriteGeneration writing(const std::string& path) const;

    // The cache entry of `file`, its document current with the file on disk, read under the
    // shared lock as `locking` says; with Locking::always a cached document whose file no
    // writer holds or waits for and whose stamp is proven is read without the lock.
    // `keyPath` names the key in messages and `originLine` goes with a lock time-out. Throws
    // DAXO::IOException when the lock cannot be had in time or the file cannot be read,
    // DAXO::NotFoundException when the file is not indexed or does not parse,
    // Pellux::Util::FileLockError when the lock file cannot be used, and the file-system error
    // when the file's status cannot be read.
    CachedDocument& read(const StoredFile& file, const char* keyPath, Locking locking,
                         int originLine);
    // read() of the file of `cached` with Locking::always, copying nothing on the way when the
    // document is current: getValue's read.
    CachedDocument& read(CachedDocument& cached, const char* keyPath, int originLine) {
        if (trusted_ != nullptr) {
            if (cached.document() != nullptr && TrustedReads::stillCurrent(cached.trustedStamp())) {
                return cached;
            }
            return readTrusted(cached, keyPath, originLine);
        }
        if (isCurrentWithoutLock(cached)) {
            return cached;
        }
        return readLocked(StoredFile{cached.path(), &cached}, keyPath, Locking::always, originLine);
    }

    // The same for a caller that holds `lock`, a shared lock taken on the file's lock file
    // (openSection holds several for its whole walk): the lock is confirmed before a parse.
    CachedDocument& readUnderLock(const StoredFile& file, const char* keyPath,
                                  Pellux::Util::SharedFileLock& lock, int originLine);

    // The cache entry of `file`, its document current with the file on disk, for a writer
    // holding the file's exclusive lock, confirmed. Throws as read() does, except for the lock.
    CachedDocument& documentUnderLock(const StoredFile& file, const char* keyPath);

    // `cached`'s file was just saved as `bytes` under the exclusive lock, and `status` is the
    // status of the file as saved, read after `sampledBefore` (from StampRule::now()).
    void saved(CachedDocument& cached, const struct stat& status, std::string bytes,
               const timespec& sampledBefore) const;

    // True when no writer holds or waits for the lock of `cached` and its document stands for
    // the file as it is now, by a proven stamp: a read may then skip the shared lock. Throws
    // FileLockError when the lock file cannot be used, as the read under the lock would; a
    // stamp that cannot be read only gives false.
    bool isCurrentWithoutLock(CachedDocument& cached) const;

  private:
    // True when the document of `cached` stands for the file with `stamp`, just read: by a
    // proven stamp, or by the file's bytes (needing no lock), which may prove the stamp.
    bool isCurrent(CachedDocument& cached, const FileStamp& stamp) const;
    // read() of `cached` by the exact path, noting for trusted reads what it found.
    CachedDocument& readTrusted(CachedDocument& cached, const char* keyPath, int originLine);
    // read() past the checks that need no lock.
    CachedDocument& readLocked(const StoredFile& file, const char* keyPath, Locking locking,
                               int originLine);
    // With `file`'s lock held and `stamp` just taken, after the moment `sampled`: the cached
    // document made current, by the bytes of an unproven stamp or by a parse (at once when
    // `knownStale`: isCurrent just said no).
    CachedDocument& currentFor(const StoredFile& file, const char* keyPath, FileStamp stamp,
                               timespec sampled, bool knownStale = false);

    StampRule stamps_;
    // Null where the directory is not watched.
    std::unique_ptr<Pellux::Util::FileEvents> events_;
    // Null unless the module trusts its directory's writers and the page serves.
    std::unique_ptr<TrustedReads> trusted_;
    // The page every write bumps, that of the watched directory on a local file system; looked
    // up again by each write.
    mutable Pellux::Util::WriterPage writerPage_;
};

// Parses the configuration file at `path` as a read of the store does (a stale handle is
// looked up again), for a reader that holds the file's shared lock and keeps its own copy of
// what the file holds (the change watch). `stamp` gets the stamp of the file parsed, or, where
// `stamps` finds it too young to prove the file unchanged, a stamp that no file has, so that
// the next comparison reads the file again. Gives null when the file does not parse; throws
// as parseConfigFile.
XmlDocument parseForCopy(const std::string& path, const StampRule& stamps, FileStamp& stamp);
