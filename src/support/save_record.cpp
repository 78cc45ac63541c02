#include "support/save_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

namespace Pellux::Util {
namespace {

// The record is a comment after the root element. Its text begins with this marker, then the
// header, a line of base64 and the end of the comment; nothing in it can be "--".
constexpr std::string_view recordStart = "<!--#save-record ";
constexpr std::string_view commentText = "#save-record ";
constexpr std::string_view recordEnd = "\n-->\n";
// The proof stands just before the record, a comment of the same bytes: the checksum that
// binds it to its record, the lengths of the two texts that follow, the old bytes of the
// range the save overwrites and the new bytes it writes there beyond the record's changed
// ones (the blanks over the old end of a shrinking file), each a line of base64.
constexpr std::string_view proofStart = "<!--#save-proof ";
constexpr std::string_view proofCommentText = "#save-proof ";

// A crash leaves the overwrite torn: in each block of the file, aligned to its offset, the new
// bytes up to some point and the old ones after it. A killed writer stops between the pieces
// the kernel copies (pages, never smaller than this), and a disk that loses power writes
// whole sectors of this size.
constexpr size_t tornBlockSize = 512;

constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint32_t, 256> crcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        }
        table[byte] = value;
    }
    return table;
}();

std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                               static_cast<uint8_t>(bytes[i + 1]) << 8 |
                               static_cast<uint8_t>(bytes[i + 2]);
        text += base64Digits[group >> 18];
        text += base64Digits[(group >> 12) & 63];
        text += base64Digits[(group >> 6) & 63];
        text += base64Digits[group & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                               (two ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
        text += base64Digits[group >> 18];
        text += base64Digits[(group >> 12) & 63];
        text += two ? base64Digits[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

int base64Value(char digit) {
    if (digit >= 'A' && digit <= 'Z') {
        return digit - 'A';
    }
    if (digit >= 'a' && digit <= 'z') {
        return digit - 'a' + 26;
    }
    if (digit >= '0' && digit <= '9') {
        return digit - '0' + 52;
    }
    return digit == '+' ? 62 : digit == '/' ? 63 : -1;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int value = k >= 4 - static_cast<size_t>(padding) ? 0 : base64Value(text[i + k]);
            if (value < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) {
            bytes += static_cast<char>((group >> 8) & 0xFF);
        }
        if (padding < 1) {
            bytes += static_cast<char>(group & 0xFF);
        }
    }
    return bytes;
}

// True for every byte the save writes after the marker.
bool isRecordByte(char byte) {
    return base64Value(byte) >= 0 || byte == '=' || byte == ' ' || byte == '\n' || byte == '-' ||
           byte == '>';
}

// Reads "name=<decimal> " or "name=<hex> " at `text`, moving past it.
bool readField(std::string_view& text, std::string_view name, int base, uint64_t& value) {
    if (text.substr(0, name.size()) != name || text.size() <= name.size() ||
        text[name.size()] != '=') {
        return false;
    }
    text.remove_prefix(name.size() + 1);
    size_t digits = 0;
    value = 0;
    while (digits < text.size() && digits < 20) {
        const char c = text[digits];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) {
            break;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        ++digits;
    }
    if (digits == 0 || digits == text.size() || (text[digits] != ' ' && text[digits] != '\n')) {
        return false;
    }
    text.remove_prefix(digits + 1);
    return true;
}

// Reads a whole record from `text` (which begins after the marker) into `record`.
bool readWholeRecord(std::string_view fileBytes, std::string_view text, SaveRecord& record,
                     uint32_t& recordChecksum) {
    uint64_t newLength = 0;
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t checksum = 0;
    if (!readField(text, "new", 10, newLength) || !readField(text, "from", 10, from) ||
        !readField(text, "to", 10, to) || !readField(text, "crc", 16, checksum)) {
        return false;
    }
    if (text.size() < recordEnd.size() ||
        text.substr(text.size() - recordEnd.size()) != recordEnd) {
        return false;
    }
    std::optional<std::string> changed =
        base64Decode(text.substr(0, text.size() - recordEnd.size()));
    // The unchanged part of the new content lies before the record, where the save never
    // wrote.
    if (!changed || from > to || to > newLength || newLength > record.start ||
        changed->size() != to - from) {
        return false;
    }
    record.newLength = newLength;
    record.from = from;
    record.to = to;
    record.changed = std::move(*changed);
    record.whole = true;
    recordChecksum = static_cast<uint32_t>(checksum);
    if (checksumOf(contentBehind(fileBytes, record)) != checksum) {
        const size_t start = record.start;
        record = SaveRecord();
        record.start = start;
        return false;
    }
    return true;
}

// Where a comment opened by `marker` begins that holds the byte at `other`, the last byte of
// `bytes` that is no record byte (every byte after it is one): that byte must be the "<", "!"
// or "#" of the marker, and the marker must follow from its start as far as `bytes` goes.
std::optional<size_t> markedStartAround(std::string_view bytes, size_t other,
                                        std::string_view marker) {
    const size_t offset = marker.find(bytes[other]);
    if (offset == std::string_view::npos || offset > other) {
        return std::nullopt;
    }
    const size_t start = other - offset;
    const std::string_view present = bytes.substr(start, marker.size());
    if (present != marker.substr(0, present.size())) {
        return std::nullopt;
    }
    return start;
}

// Where the text that a save appends begins, when the byte at `other` is part of its marker
// (a record's, or a proof's, as far as `bytes` holds it).
std::optional<size_t> appendedStartAround(std::string_view bytes, size_t other) {
    if (std::optional<size_t> start = markedStartAround(bytes, other, recordStart)) {
        return start;
    }
    return markedStartAround(bytes, other, proofStart);
}

// The position after the last byte before `end` that is no record byte: 0 when there is none.
size_t recordBytesBefore(std::string_view bytes, size_t end) {
    while (end > 0 && isRecordByte(bytes[end - 1])) {
        --end;
    }
    return end;
}

// A proof read from the file.
struct SaveProof {
    uint32_t checksum = 0;
    std::string replaced;
    std::string tail;
};

// Reads the proof whose text (after its marker) is `text`.
std::optional<SaveProof> readProof(std::string_view text) {
    uint64_t checksum = 0;
    uint64_t replacedLength = 0;
    uint64_t tailLength = 0;
    if (!readField(text, "crc", 16, checksum) || !readField(text, "old", 10, replacedLength) ||
        !readField(text, "tail", 10, tailLength)) {
        return std::nullopt;
    }
    if (text.size() < recordEnd.size() ||
        text.substr(text.size() - recordEnd.size()) != recordEnd) {
        return std::nullopt;
    }
    text.remove_suffix(recordEnd.size());
    const std::string_view::size_type lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string> replaced = base64Decode(text.substr(0, lineEnd));
    std::optional<std::string> tail = base64Decode(text.substr(lineEnd + 1));
    if (!replaced || !tail || replaced->size() != replacedLength || tail->size() != tailLength) {
        return std::nullopt;
    }
    return SaveProof{static_cast<uint32_t>(checksum), std::move(*replaced), std::move(*tail)};
}

// True when `file` holds over [from, from + old.size()) what a torn overwrite of `old` with
// `next` (of one length) leaves: in each block, `next`'s bytes up to some point, `old`'s
// after it. Any other byte there was written by someone else.
bool holdsTornOverwrite(std::string_view file, size_t from, std::string_view old,
                        std::string_view next) {
    const size_t end = from + old.size();
    for (size_t offset = from; offset < end;) {
        const size_t blockEnd = std::min(end, (offset / tornBlockSize + 1) * tornBlockSize);
        size_t written = offset;
        while (written < blockEnd && file[written] == next[written - from]) {
            ++written;
        }
        if (file.substr(written, blockEnd - written) !=
            old.substr(written - from, blockEnd - written)) {
            return false;
        }
        offset = blockEnd;
    }
    return true;
}

// For the record found at record.start: the proof just before it, which the record's own
// checks cannot give. Without one the record is of the format that wrote none, and stands
// as it is. With one, the record begins at the proof, and a whole record stands only when
// the bytes it overwrites still are the old ones, the new ones, or a torn mix of the two: a
// foreign edit of the range voids it, and the file reads as the bytes before it.
void checkProof(std::string_view fileBytes, SaveRecord& record, uint32_t recordChecksum) {
    const size_t other = recordBytesBefore(fileBytes, record.start);
    if (other == 0) {
        return;
    }
    const std::optional<size_t> start = markedStartAround(fileBytes, other - 1, proofStart);
    if (!start || fileBytes.substr(*start, proofStart.size()) != proofStart) {
        return;
    }
    const std::optional<SaveProof> proof = readProof(
        fileBytes.substr(*start + proofStart.size(), record.start - *start - proofStart.size()));
    record.start = *start;
    if (!record.whole) {
        return;
    }
    const bool proven =
        proof && proof->checksum == recordChecksum && record.newLength <= record.start &&
        proof->replaced.size() == record.changed.size() + proof->tail.size() &&
        record.from + proof->replaced.size() <= record.start &&
        holdsTornOverwrite(fileBytes, record.from, proof->replaced, record.changed + proof->tail);
    if (!proven) {
        const size_t proofAt = record.start;
        record = SaveRecord();
        record.start = proofAt;
    }
}

}  // namespace

uint32_t checksumOf(std::string_view bytes) {
    uint32_t value = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        value = crcTable[(value ^ static_cast<uint8_t>(byte)) & 0xFF] ^ (value >> 8);
    }
    return value ^ 0xFFFFFFFFu;
}

std::string saveRecordText(std::string_view newContent, size_t from, size_t to) {
    char header[128];
    std::snprintf(header, sizeof header, "new=%zu from=%zu to=%zu crc=%08" PRIx32 "\n",
                  newContent.size(), from, to, checksumOf(newContent));
    std::string text(recordStart);
    text += header;
    text += base64Encode(newContent.substr(from, to - from));
    text += recordEnd;
    return text;
}

std::string saveProofText(std::string_view newContent, std::string_view replaced,
                          std::string_view tail) {
    char header[128];
    std::snprintf(header, sizeof header, "crc=%08" PRIx32 " old=%zu tail=%zu\n",
                  checksumOf(newContent), replaced.size(), tail.size());
    std::string text(proofStart);
    text += header;
    text += base64Encode(replaced);
    text += '\n';
    text += base64Encode(tail);
    text += recordEnd;
    return text;
}

std::optional<SaveRecord> findSaveRecord(std::string_view fileBytes) {
    const size_t last = recordBytesBefore(fileBytes, fileBytes.size());
    if (last == 0) {
        return std::nullopt;
    }
    SaveRecord record;
    if (const std::optional<size_t> start = markedStartAround(fileBytes, last - 1, recordStart)) {
        record.start = *start;
        uint32_t checksum = 0;
        if (fileBytes.size() - *start > recordStart.size()) {
            readWholeRecord(fileBytes, fileBytes.substr(*start + recordStart.size()), record,
                            checksum);
        }
        checkProof(fileBytes, record, checksum);
        return record;
    }
    // The save died while it appended its proof, before the record.
    if (const std::optional<size_t> start = markedStartAround(fileBytes, last - 1, proofStart)) {
        record.start = *start;
        return record;
    }
    return std::nullopt;
}

bool mayEndInSaveRecord(int descriptor) {
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        return true;
    }
    // Back from the end over the bytes a record may hold, to the first other one.
    char buffer[4096];
    for (off_t end = status.st_size; end > 0;) {
        const off_t begin = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
        const ssize_t count = ::pread(descriptor, buffer, static_cast<size_t>(end - begin), begin);
        if (count != end - begin) {
            return true;  // let the whole read find out
        }
        for (off_t i = count; i > 0; --i) {
            if (!isRecordByte(buffer[i - 1])) {
                // The marker around it, read as far as the file holds it.
                const off_t other = begin + i - 1;
                const off_t from = std::max<off_t>(0, other - 4);
                const off_t to =
                    std::min<off_t>(status.st_size, other + static_cast<off_t>(recordStart.size()));
                char window[2 * recordStart.size()];
                const ssize_t read =
                    ::pread(descriptor, window, static_cast<size_t>(to - from), from);
                if (read != to - from) {
                    return true;
                }
                // As if the window ended the file: a marker cut short by it still counts.
                return appendedStartAround(std::string_view(window, static_cast<size_t>(read)),
                                           static_cast<size_t>(other - from))
                    .has_value();
            }
        }
        end = begin;
    }
    return false;
}

std::string contentBehind(std::string_view fileBytes, const SaveRecord& record) {
    if (!record.whole) {
        return std::string(fileBytes.substr(0, record.start));
    }
    std::string content(fileBytes.substr(0, record.from));
    content += record.changed;
    content += fileBytes.substr(record.to, record.newLength - record.to);
    return content;
}

bool mayBeSaveRecord(std::string_view comment) {
    return comment.substr(0, commentText.size()) == commentText ||
           comment.substr(0, proofCommentText.size()) == proofCommentText;
}

}  // namespace Pellux::Util
