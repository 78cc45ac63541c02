// The record with which a save in place announces its new content at the end of the file.
//
// A file cannot be overwritten in place without passing through states that hold neither its
// old nor its new content. So a save in place first appends a record, as a comment after the
// root element and beyond every byte it will overwrite: the length of the new content, the
// range in which it differs from the old, that range itself and a checksum of the whole new
// content. Then it writes the new content over the old, and finally cuts the file to the new
// length, which takes the record away. Whoever finds a whole record reads the new content,
// however much of the overwrite reached the file; whoever finds a record cut short (the save
// died while appending it) reads what stands before it: the old content, padded with blanks.
//
// Just before the record, in the same append, stands its proof, another comment: the old
// bytes of the range that the overwrite covers, and the new bytes it writes there beyond the
// record's. A whole record stands only while that range holds the old bytes, the new ones or
// what a torn overwrite leaves of the two (in each 512-byte block of the file, new bytes up to
// some point and old ones after it). Anything else there was written by someone else after
// the save died (an edit by hand, in place or by a rename): the record is void, and the file
// reads as the bytes before the proof, which hold that edit. A record would otherwise put
// its own content over a newer edit. A record without a proof is of the format that wrote
// none; it stands on its own checks as it always did. The proof comes first so that readers
// of that format still find the record at the end, whole, and read the new content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Pellux::Util {

struct SaveRecord {
    // Where the record begins in the file; the file's content before it is the old one, and
    // as much of the new one as was written.
    size_t start = 0;
    // True when the record is complete and the content it describes has its checksum.
    bool whole = false;
    // For a whole record: the new content's length, the range [from, to) in which it differs
    // from the old content, and the new bytes of that range. Outside the range the new content
    // is what the file holds there.
    size_t newLength = 0;
    size_t from = 0;
    size_t to = 0;
    std::string changed;
};

// CRC-32 (the polynomial of zlib and Ethernet) of `bytes`.
uint32_t checksumOf(std::string_view bytes);

// The text of the record of a save that gives the file `newContent`, which differs from the
// old content in [from, to) only (to == newContent.size() unless both have one length). Its
// bytes are all ASCII and never hold "--".
std::string saveRecordText(std::string_view newContent, size_t from, size_t to);

// The text of the proof that goes just before the record of a save that gives the file
// `newContent`: `replaced` are the bytes that the overwrite covers as the file held them
// before (the blanks of a growing file's gap included), `tail` the bytes the overwrite
// writes there after the record's changed range (the blanks over a shrinking file's old end).
// Its bytes are all ASCII and never hold "--".
std::string saveProofText(std::string_view newContent, std::string_view replaced,
                          std::string_view tail);

// The record that ends `fileBytes`, whole or cut short, or none; `start` is where the save's
// appended text begins, its proof when it wrote one. A record whose proof fails is taken for
// one cut short. Nothing is taken for a record but a text that the save could have written.
std::optional<SaveRecord> findSaveRecord(std::string_view fileBytes);

// False when the file open as `descriptor` certainly ends in no record, found from its last
// bytes alone; true when it may (then read it whole for findSaveRecord).
bool mayEndInSaveRecord(int descriptor);

// The content that a file of `fileBytes` holding `record` stands for: the new content for a
// whole record, otherwise the bytes before the record.
std::string contentBehind(std::string_view fileBytes, const SaveRecord& record);

// True when `comment` (the text of an XML comment) may be a save record or its proof: a parsed
// document ending in such a comment must be read again through findSaveRecord.
bool mayBeSaveRecord(std::string_view comment);

}  // namespace Pellux::Util
