#include "config/batch_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/store_origin.h"
#include "support/batch_record.h"
#include "support/file_replace.h"
#include "support/path_parts.h"
#include "support/reader_writer_lock.h"

namespace {

using Pellux::Util::BatchRecord;

[[noreturn]] void throwJournalFailure(const std::string& path, const std::system_error& failure) {
    throw DAXO::IOException(storeOrigin(OriginLine::fileNotSaved),
                            "Failed to complete the batch of configuration file " + path + ": " +
                                failure.code().message());
}

}  // namespace

BatchJournal::BatchJournal(const DocumentWriter& writer, FileNamed fileNamed)
    : writer_(&writer), fileNamed_(std::move(fileNamed)) {}

void BatchJournal::completeFromRecord(const StoredFile& file, const std::string& content,
                                      const std::string& blank) const {
    // The module's document of the file, if any, is read again after this.
    if (file.cached != nullptr) {
        file.cached->drop();
    }
    try {
        struct stat status;
        if (::stat(file.path.c_str(), &status) == 0) {
            const Pellux::Util::WriteGeneration writing = writer_->writing(file.path);
            Pellux::Util::replaceFileContent(file.path, content, {status.st_dev, status.st_ino},
                                             blank);
        } else if (errno != ENOENT) {
            throw std::system_error(errno, std::generic_category());
        }
        // A file removed since has nothing left to complete.
        Pellux::Util::removeBatchRecord(file.path);
        // Before anyone may write the file again: a record that a power loss brought back
        // would otherwise be completed over that later write.
        Pellux::Util::flushDirectoryOf(file.path);
    } catch (const std::system_error& failure) {
        throwJournalFailure(file.path, failure);
    }
}

void BatchJournal::completeBatch(const StoredFile& file) const {
    const std::string name = Pellux::Util::splitPath(file.path).second;
    Pellux::Util::discardBatchLeftover(file.path);
    try {
        const std::optional<BatchRecord> record = Pellux::Util::readBatchRecord(file.path);
        if (!record) {
            return;
        }
        if (record->first != name) {
            // The batch's first file is not locked here: its record is only ever removed once
            // this file's record is gone, and no live writer can be writing either, since
            // this file's lock is held.
            if (Pellux::Util::tookEffect(file.path, *record)) {
                completeFromRecord(file, record->content, record->blank);
            } else {
                Pellux::Util::removeBatchRecord(file.path);
                Pellux::Util::flushDirectoryOf(file.path);
            }
            return;
        }
        // The commit of its batch: every other file of it first, locked in name order after
        // this one, then this file, whose record goes last.
        for (const std::string& member : record->members) {
            if (member <= name) {
                continue;  // a genuine record lists only files after its first
            }
            const StoredFile memberFile = fileNamed_(member);
            std::optional<Pellux::Util::ExclusiveFileLock> lock;
            takeLock(memberFile, lock, OriginLine::setValueLock);
            const std::optional<BatchRecord> memberRecord =
                Pellux::Util::readBatchRecord(memberFile.path);
            if (memberRecord && memberRecord->batch == record->batch &&
                memberRecord->first == name) {
                completeFromRecord(memberFile, memberRecord->content, memberRecord->blank);
            }
            lock->unlock();
        }
        completeFromRecord(file, record->content, record->blank);
    } catch (const std::system_error& failure) {
        throwJournalFailure(file.path, failure);
    }
}

void BatchJournal::saveTogether(const std::vector<StoredFile>& files,
                                const std::vector<SavedForm>& forms) const {
    const std::string first = Pellux::Util::splitPath(files.front().path).second;
    std::vector<std::string> members;
    for (const StoredFile& file : files) {
        members.push_back(Pellux::Util::splitPath(file.path).second);
    }
    // Before the commit: every other file's record, flushed, then the first's. A failure
    // before the commit took effect takes the records back and leaves every file as it was.
    // Every file's counter on the generation page is odd from before its stamp changes until
    // its own save (or the batch's end), so that trusted readers take the exact path, which
    // sees the records, all the while.
    std::vector<Pellux::Util::WriteGeneration> generations;
    generations.reserve(files.size());
    for (const StoredFile& file : files) {
        generations.push_back(writer_->writing(file.path));
    }
    size_t written = 0;
    const std::string* writing = &files.front().path;
    try {
        const std::string batch = Pellux::Util::newBatchIdentity();
        for (size_t i = 1; i < files.size(); ++i) {
            writing = &files[i].path;
            Pellux::Util::writeBatchRecord(files[i].path,
                                           {batch, first, {}, forms[i].bytes, forms[i].blank});
            ++written;
        }
        writing = &files.front().path;
        Pellux::Util::flushDirectoryOf(files.front().path);
        // Every file's stamp changes before the batch can take effect, so that a module that
        // holds a file's document from before reads the file again, and with it the record,
        // should this process end before that file is saved. Where a file's times cannot be
        // set, its save changes its stamp as before.
        for (const StoredFile& file : files) {
            ::utimensat(AT_FDCWD, file.path.c_str(), nullptr, 0);
        }
        Pellux::Util::writeBatchRecord(
            files.front().path, {batch, first, members, forms.front().bytes, forms.front().blank});
    } catch (const std::system_error& failure) {
        for (size_t i = 1; i <= written; ++i) {
            try {
                Pellux::Util::removeBatchRecord(files[i].path);
            } catch (const std::system_error&) {
                // Without the first file's record it is taken back by the next writer.
            }
        }
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotSaved),
            "Failed to save configuration file: " + *writing + ": " + failure.code().message());
    }
    // The commit must reach the disk before any file changes; should it not, it is taken back
    // while no file has changed, the first file's record before the others.
    try {
        Pellux::Util::flushDirectoryOf(files.front().path);
    } catch (const std::system_error& failure) {
        bool takenBack = false;
        try {
            Pellux::Util::removeBatchRecord(files.front().path);
            takenBack = true;
            for (size_t i = 1; i < files.size(); ++i) {
                Pellux::Util::removeBatchRecord(files[i].path);
            }
        } catch (const std::system_error&) {
        }
        if (takenBack) {
            throw DAXO::IOException(storeOrigin(OriginLine::fileNotSaved),
                                    "Failed to save configuration file: " + files.front().path +
                                        ": " + failure.code().message());
        }
        // The commit stands: the batch goes on.
    }
    // The batch took effect: readers see it through the records until each file holds it.
    // Each save is tried; one that fails leaves its record (and the first's) for the next
    // writer to complete.
    std::optional<DAXO::IOException> failed;
    for (size_t i = 0; i < files.size(); ++i) {
        try {
            writer_->saveForm(files[i], forms[i]);
        } catch (const DAXO::IOException& failure) {
            if (!failed) {
                failed = failure;
            }
        }
    }
    if (failed) {
        throw DAXO::IOException(storeOrigin(OriginLine::fileNotSaved),
                                std::string(failed->what()) +
                                    " (the batch took effect: the next writer of its files "
                                    "completes it)");
    }
    // Complete: the records go, the first file's last. One left behind by a failure here is
    // harmless: a record whose first file's record is gone is taken back, and a first file's
    // record whose others are gone only writes its file's present content again.
    try {
        for (size_t i = 1; i < files.size(); ++i) {
            Pellux::Util::removeBatchRecord(files[i].path);
        }
        Pellux::Util::removeBatchRecord(files.front().path);
        Pellux::Util::flushDirectoryOf(files.front().path);
    } catch (const std::system_error&) {
    }
}
