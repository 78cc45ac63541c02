// The records of a batch that changes several files at once: the intent that makes the
// batch take effect in every file or in none, whatever ends the writer.
//
// Beside each file F that a batch changes lies, while the batch is in flight, its record
// "F.batch": the batch's identity, the name of the batch's first file (in name order), and the
// whole content F is to hold. The first file's record also lists every file of the batch, and
// it is written last: the batch takes effect the moment that record is renamed into place (its
// commit). A record of another file stands for its content exactly when the first file's
// record is there and names the same batch; otherwise the batch never took effect, and the
// file's own content stands.
//
// Records are files that others may plant in a directory they can write: a record is only
// believed when it is a regular file with no other name, written neither by its group nor by
// others, and owned by the effective user or by a user who may write the file it stands beside
// anyway (its owner, root, a member of its group where the group may write it, anyone where
// others may; by the permission bits). Another is treated as absent and never written through.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Pellux::Util {

// What the name of a file's record adds to the file's name.
inline constexpr char batchRecordSuffix[] = ".batch";

struct BatchRecord {
    // 32 hexadecimal digits, random for each batch.
    std::string batch;
    // The file name (in the same directory) of the batch's first file.
    std::string first;
    // In the first file's record: the names of every file of the batch, in name order, the
    // first included. Empty in every other record.
    std::vector<std::string> members;
    // The whole content the file holds once the batch is complete.
    std::string content;
    // One white-space character in the encoding of `content` (see replaceFileContent).
    std::string blank;
};

// A new random batch identity. Throws std::system_error when the system has no randomness.
std::string newBatchIdentity();

// The record that lies beside the file at `path` and is believed (see above), or none: none
// there, one not believed, or one that is not a whole record (a torn write leaves one only
// before the batch took effect). Throws std::system_error when the directory cannot be
// searched or the record cannot be read; a missing directory gives none.
std::optional<BatchRecord> readBatchRecord(const std::string& path);

// True when the batch of `record`, the record of the file at `path`, took effect: the file is
// the batch's first, or the first file's record is there, believed, and names the same batch.
// Throws as readBatchRecord.
bool tookEffect(const std::string& path, const BatchRecord& record);

// The record of the file at `path` when its batch took effect: the content the file stands for
// until the batch is complete. Throws as readBatchRecord.
std::optional<BatchRecord> effectiveBatchRecord(const std::string& path);

// Writes `record` beside the file at `path`, whole and flushed to disk: through a temporary
// file ("F.batch.tmp", created exclusively, never through a link, readable by its owner only)
// renamed over "F.batch". A leftover temporary file of the effective user is replaced; one of
// another user refuses the write. The directory is not flushed. Throws std::system_error.
void writeBatchRecord(const std::string& path, const BatchRecord& record);

// Removes the record beside the file at `path`, if any. Throws std::system_error.
void removeBatchRecord(const std::string& path);

// Removes the temporary file that a writer killed while writing the record beside the file at
// `path` left behind, if any. Call only under the file's exclusive lock. Throws only
// std::bad_alloc.
void discardBatchLeftover(const std::string& path);

// Flushes the directory that holds the file at `path` to disk. Throws std::system_error.
void flushDirectoryOf(const std::string& path);

}  // namespace Pellux::Util
