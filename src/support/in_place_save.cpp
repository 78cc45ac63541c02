#include "support/in_place_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/file_writing.h"
#include "support/save_record.h"

namespace Pellux::Util {
namespace {

void truncateFile(int descriptor, size_t length) {
    if (::ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
        throwSystemError(errno);
    }
}

// Reserves the blocks up to `length`, so that a full file system fails the save before
// anything is written. File systems without reservations fail at the write instead.
void reserve(int descriptor, size_t length) {
    if (::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        throwSystemError(errno);
    }
}

// Where the bytes of `content` differ from those of `old`: [from, to) of `content`. Outside
// it, `content` holds what `old` holds at the same offsets; `to` is the end of `content`
// unless both have one length.
std::pair<size_t, size_t> changedRange(const std::string& old, const std::string& content) {
    const size_t common = std::min(old.size(), content.size());
    size_t from = 0;
    while (from < common && old[from] == content[from]) {
        ++from;
    }
    size_t to = content.size();
    if (old.size() == content.size()) {
        while (to > from && old[to - 1] == content[to - 1]) {
            --to;
        }
    }
    return {from, to};
}

// Best effort, after a failure while the record stood: the old bytes go back, then the
// record. Until the file is cut, a crash leaves the record and with it the new content.
void undo(int descriptor, const std::string& old, size_t from, size_t to) noexcept {
    try {
        const size_t end = std::min(to, old.size());
        if (from < end) {
            writeAll(descriptor, std::string_view(old).substr(from, end - from),
                     static_cast<off_t>(from));
        }
        syncFile(descriptor);
        truncateFile(descriptor, old.size());
        syncFile(descriptor);
    } catch (...) {
    }
}

}  // namespace

void settleInterruptedSave(int descriptor, std::string& bytes) {
    const std::optional<SaveRecord> record = findSaveRecord(bytes);
    if (!record) {
        return;
    }
    std::string content = contentBehind(bytes, *record);
    if (record->whole) {
        // The interrupted save had committed: it is finished as it would have finished.
        writeAll(descriptor, record->changed, static_cast<off_t>(record->from));
        syncFile(descriptor);
    }
    truncateFile(descriptor, content.size());
    syncFile(descriptor);
    bytes = std::move(content);
}

void saveInPlace(int descriptor, const std::string& content, const std::string& blank) {
    std::string old = readAll(descriptor);
    settleInterruptedSave(descriptor, old);

    const auto [from, to] = changedRange(old, content);
    // The record goes beyond every byte the overwrite touches; the gap up to it, where the
    // file grows, holds blanks, so that the old content followed by a record cut short still
    // reads as the old content.
    std::string appended;
    if (content.size() > old.size() && !blank.empty()) {
        const size_t blanks = (content.size() - old.size() + blank.size() - 1) / blank.size();
        for (size_t i = 0; i < blanks; ++i) {
            appended += blank;
        }
    }
    // Where the file shrinks, the old bytes beyond the new end turn into blanks as well, so
    // that a reader that lost the race with the cut below, and saw the new content and part
    // of the record, still reads the new content. Made before the commit, so that running
    // out of memory cannot strike between the commit and the overwrite.
    std::string overwrite = content.substr(from, to - from);
    if (old.size() > content.size() && !blank.empty()) {
        for (size_t end = content.size(); end + blank.size() <= old.size(); end += blank.size()) {
            overwrite += blank;
        }
    }
    // The proof before the record holds the bytes that the overwrite replaces, so that an edit
    // of them made after a crash, by hand or by another program, voids the record instead of
    // being overwritten by it.
    const std::string replaced = (old + appended).substr(from, overwrite.size());
    appended += saveProofText(content, replaced, std::string_view(overwrite).substr(to - from));
    appended += saveRecordText(content, from, to);
    requireWithinFileSizeLimit(old.size() + appended.size());
    reserve(descriptor, old.size() + appended.size());

    // Any failure, a system call's or an allocation's (the error's own text may need one),
    // undoes what was written.
    try {
        writeAll(descriptor, appended, static_cast<off_t>(old.size()));
        syncFile(descriptor);
    } catch (...) {
        // Before the record is whole the file reads as the old content anyway; cutting it
        // away again leaves the file as it was.
        (void)::ftruncate(descriptor, static_cast<off_t>(old.size()));
        throw;
    }
    // Committed: from here on the file reads as `content`.
    try {
        writeAll(descriptor, overwrite, static_cast<off_t>(from));
        // The overwrite must be on disk before the record goes.
        syncFile(descriptor);
        truncateFile(descriptor, content.size());
    } catch (...) {
        undo(descriptor, old, from, from + overwrite.size());
        throw;
    }
    syncFile(descriptor);
}

}  // namespace Pellux::Util
