/*
 * Stores the pending content of one file as a checksummed text record beside it, and decides on
 * reading whether such a record counts. Writing runs through encoded, a temporary file, a flush
 * and a rename. Reading runs through isBelieved for owner and mode, decoded for wholeness and, in
 * effectiveBatchRecord, tookEffect for the commit; a record that fails one of these is reported as
 * none, not as an error. No state is kept between calls, so the order is the caller's to keep: the
 * first file's record is written after the others, and flushDirectoryOf is what makes the renames
 * themselves durable.
 */
#include "support/batch_record.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/file_descriptor.h"
#include "support/file_writing.h"
#include "support/path_parts.h"

namespace Pellux::Util {
namespace {

constexpr const char* recordSuffix = batchRecordSuffix;
constexpr char temporarySuffix[] = ".batch.tmp";
// decoded compares this line exactly, so after a change to it existing records read as absent.
constexpr char recordHeader[] = "vemra-config batch 1\n";

// The directory of `path`, opened for searching; -1 with errno when it cannot be.
FileDescriptor openDirectoryOf(const std::string& path, int flags) {
    return FileDescriptor(
        ::open(splitPath(path).first.c_str(), flags | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

// Detects torn or damaged records only; whose record it is gets decided by isBelieved.
uint64_t checksumOf(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char byte : bytes) {
        // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed and
        // flip the upper bits of the hash too.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The high half of each byte comes first: the byte 0xE9 becomes "e9".
std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0xF];
    }
    return text;
}

// Inverse of hexOf, and as strict: an odd length or an upper-case digit gives none, while an empty
// text gives an empty string. "e9" is read as 14 * 16 + 9 = 233.
std::optional<std::string> bytesOfHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto value = [](char digit) -> int {
        if (digit >= '0' && digit <= '9') {
            return digit - '0';
        }
        if (digit >= 'a' && digit <= 'f') {
            return digit - 'a' + 10;
        }
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// A file name in the directory of the batch: no separator, no line break, not "." or "..".
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\n") == std::string_view::npos;
}

// The layout is line by line up to the content, which is preceded by its length because it may
// itself hold line breaks. Keep the order of the fields in step with decoded, which accepts no
// other.
std::string encoded(const BatchRecord& record) {
    std::string text = recordHeader;
    text += "batch " + record.batch + "\n";
    text += "first " + record.first + "\n";
    for (const std::string& member : record.members) {
        text += "member " + member + "\n";
    }
    text += "blank " + hexOf(record.blank) + "\n";
    text += "content " + std::to_string(record.content.size()) + "\n";
    text += record.content;
    char checksum[17];
    // Sixteen digits, padded with zeros, and the terminator fill the 17 bytes. The checksum covers
    // everything from the header to the last content byte, but not the line break put before
    // "end".
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(checksumOf(text)));
    return text + "\nend " + checksum + "\n";
}

// Reads "<word> <rest>\n" at `offset` into `rest`.
bool readLine(std::string_view bytes, size_t& offset, std::string_view word,
              std::string_view& rest) {
    const size_t end = bytes.find('\n', offset);
    if (end == std::string_view::npos) {
        return false;
    }
    const std::string_view line = bytes.substr(offset, end - offset);
    // The line must be longer than the word, so that the separating space can be looked at; "blank
    // " with nothing after it passes and gives an empty rest. On failure the offset stays put, so
    // another word can be tried on the same line.
    if (line.size() <= word.size() || line.substr(0, word.size()) != word ||
        line[word.size()] != ' ') {
        return false;
    }
    rest = line.substr(word.size() + 1);
    offset = end + 1;
    return true;
}

// Gives none at the first deviation from what encoded writes.
std::optional<BatchRecord> decoded(std::string_view bytes) {
    const std::string_view header = recordHeader;
    if (bytes.substr(0, header.size()) != header) {
        return std::nullopt;
    }
    size_t offset = header.size();
    BatchRecord record;
    std::string_view field;
    // 32 digits are the 16 bytes of newBatchIdentity.
    if (!readLine(bytes, offset, "batch", field) || field.size() != 32 || !bytesOfHex(field)) {
        return std::nullopt;
    }
    record.batch = field;
    // The name is later joined to the directory's path, so one with a separator could lead out of
    // the directory.
    if (!readLine(bytes, offset, "first", field) || !isPlainName(field)) {
        return std::nullopt;
    }
    record.first = field;
    // Ends at the first line that is not a member, which is then read as "blank". No members at
    // all is valid, as in the records of the batch's other files.
    while (readLine(bytes, offset, "member", field)) {
        if (!isPlainName(field)) {
            return std::nullopt;
        }
        record.members.emplace_back(field);
    }
    std::optional<std::string> blank;
    if (!readLine(bytes, offset, "blank", field) || !(blank = bytesOfHex(field))) {
        return std::nullopt;
    }
    record.blank = *blank;
    // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
    // stoull cannot throw for range.
    if (!readLine(bytes, offset, "content", field) || field.empty() || field.size() > 19 ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const uint64_t size = std::stoull(std::string(field));
    // Compared by subtraction, as offset + size could wrap for a huge size; the offset never
    // exceeds the number of bytes.
    if (size > bytes.size() - offset) {
        return std::nullopt;
    }
    record.content = bytes.substr(offset, size);
    const size_t checked = offset + size;
    char checksum[17];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(checksumOf(bytes.substr(0, checked))));
    // The whole remainder is compared, so a truncated ending and extra bytes after it are both
    // refused.
    if (bytes.substr(checked) != std::string("\nend ") + checksum + "\n") {
        return std::nullopt;
    }
    return record;
}

// True when `user` may write the file with `file` status by its permission bits: its owner
// (who may change them), root, a member of its group where the group may write, anyone where
// others may. Access control lists are not looked at.
bool mayWrite(uid_t user, const struct stat& file) {
    if (user == 0 || user == file.st_uid || (file.st_mode & S_IWOTH) != 0) {
        return true;
    }
    if ((file.st_mode & S_IWGRP) == 0) {
        return false;
    }
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an account entry has no known groups and counts as unable to write.
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // When 64 places are too few, the call fails and sets count to the number needed, for one
    // second try.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    // Cuts off the unused places, which hold 0 and would otherwise pass for membership in group 0.
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), file.st_gid) != groups.end();
}

// True when a record with `status` lying beside a file with `file` status (none when the file
// is missing) is believed: a plain file of one name that only its owner may write, made by the
// effective user or by a user who may write the file anyway.
bool isBelieved(const struct stat& status, const std::optional<struct stat>& file) {
    // A link count of 1 rules out a file that also has another name. When the file itself is
    // missing, only the effective user's own record is believed.
    return S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (status.st_uid == ::geteuid() || (file && mayWrite(status.st_uid, *file)));
}

}  // namespace

std::string newBatchIdentity() {
    char bytes[16];
    size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on until
    // all 16 are filled.
    while (filled < sizeof bytes) {
        const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno);
        }
        filled += static_cast<size_t>(count);
    }
    return hexOf(std::string_view(bytes, sizeof bytes));
}

std::optional<BatchRecord> readBatchRecord(const std::string& path) {
    // One call when there is no record, as almost always: a read that parses pays no more.
    FileDescriptor file(::open((path + recordSuffix).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        // A link planted under the name (ELOOP), or something that cannot be opened for
        // reading, is no record of ours.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES ||
            errno == ENXIO || errno == EISDIR) {
            return std::nullopt;
        }
        throwSystemError(errno);
    }
    struct stat status;
    // Asks the open descriptor, not the path, so the file that is checked is the one read below
    // even if the name is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        throwSystemError(errno);
    }
    struct stat fileStatus;
    std::optional<struct stat> written;
    // Follows links, so the permissions compared are those of the file that holds the content. A
    // failure leaves written empty.
    if (::stat(path.c_str(), &fileStatus) == 0) {
        written = fileStatus;
    }
    if (!isBelieved(status, written)) {
        return std::nullopt;
    }
    return decoded(readAll(file.get()));
}

// For a batch of "a" and "b", the record of "a" is its own proof, while that of "b" needs a record
// beside "a" with the same batch identity. Once the record of "a" is gone, that of "b" no longer
// counts, so the first file's record has to be removed last.
bool tookEffect(const std::string& path, const BatchRecord& record) {
    if (record.first == splitPath(path).second) {
        return true;
    }
    const std::string firstPath = splitPath(path).first + "/" + record.first;
    const std::optional<BatchRecord> first = readBatchRecord(firstPath);
    return first && first->batch == record.batch && first->first == record.first;
}

std::optional<BatchRecord> effectiveBatchRecord(const std::string& path) {
    std::optional<BatchRecord> record = readBatchRecord(path);
    if (record && !tookEffect(path, *record)) {
        record.reset();
    }
    return record;
}

void writeBatchRecord(const std::string& path, const BatchRecord& record) {
    // O_PATH needs no read permission on the directory, and going through one descriptor keeps
    // every step below in the same directory even if its path is renamed.
    FileDescriptor directory = openDirectoryOf(path, O_PATH);
    if (directory.get() < 0) {
        throwSystemError(errno);
    }
    const std::string name = splitPath(path).second;
    const std::string temporary = name + temporarySuffix;
    const std::string bytes = encoded(record);
    // Comes before the temporary file is created, so a refusal leaves nothing to clean up.
    requireWithinFileSizeLimit(bytes.size());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    FileDescriptor file(::openat(directory.get(), temporary.c_str(), flags, 0600));
    if (file.get() < 0 && errno == EEXIST) {
        // The leftover of a writer that died is replaced; another user's file stays.
        struct stat status;
        if (::fstatat(directory.get(), temporary.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno);
        }
        if (status.st_uid != ::geteuid() || !S_ISREG(status.st_mode)) {
            throwSystemError(EEXIST);
        }
        if (::unlinkat(directory.get(), temporary.c_str(), 0) != 0) {
            throwSystemError(errno);
        }
        // Still exclusive: if another writer has created the name since the removal, this fails
        // and the error is thrown below.
        file = FileDescriptor(::openat(directory.get(), temporary.c_str(), flags, 0600));
    }
    if (file.get() < 0) {
        throwSystemError(errno);
    }
    try {
        writeAll(file.get(), bytes, 0);
        // The content must be on disk before the rename; otherwise a crash could leave the
        // record's name on a file with missing content.
        syncFile(file.get());
        // Some file systems report a failed write only on closing, so the result is checked before
        // the record gets its name.
        if (file.close() != 0) {
            throwSystemError(errno);
        }
        const std::string recordName = name + recordSuffix;
        // Replaces an older record in one step, so a reader finds either the old one or the new
        // one whole.
        if (::renameat(directory.get(), temporary.c_str(), directory.get(), recordName.c_str()) !=
            0) {
            throwSystemError(errno);
        }
    } catch (...) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        throw;
    }
}

void removeBatchRecord(const std::string& path) {
    FileDescriptor directory = openDirectoryOf(path, O_PATH);
    if (directory.get() < 0) {
        throwSystemError(errno);
    }
    const std::string recordName = splitPath(path).second + recordSuffix;
    // A record that is already gone is no error, so an interrupted cleanup can be repeated.
    if (::unlinkat(directory.get(), recordName.c_str(), 0) != 0 && errno != ENOENT) {
        throwSystemError(errno);
    }
}

// The lock matters because a live writer uses the same temporary name; removing its file would
// make its rename fail.
void discardBatchLeftover(const std::string& path) {
    // A file of another user there is left alone: the sticky bit keeps it, or the directory
    // lets anyone remove anything anyway.
    ::unlink((path + temporarySuffix).c_str());
}

void flushDirectoryOf(const std::string& path) {
    // Opened for reading, since a descriptor opened with O_PATH cannot be flushed.
    FileDescriptor directory = openDirectoryOf(path, O_RDONLY);
    if (directory.get() < 0) {
        throwSystemError(errno);
    }
    syncFile(directory.get());
}

}  // namespace Pellux::Util
