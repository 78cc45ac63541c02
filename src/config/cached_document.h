// The module's cache entry of one indexed configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/xml_document.h"
#include "config/element_index.h"
#include "config/file_stamp.h"
#include "config/trusted_reads.h"
#include "support/lock_file.h"

// The file's path and its lock file (kept open), the document last parsed from the file
// (with the changes made since), the stamp of the file that document stands for, and an
// index of the document's elements. A stamp read too soon after the file's last change to
// prove it (see StampRule) is kept unproven, with the file's bytes it was read with: the
// document stands for the file only once those bytes are found in it again. A file that did
// not parse twice in a row with one proven stamp is remembered by it, so that it is not parsed
// again while it stays; once only may be a passing failure (libxml2 gives no document when an
// allocation fails at some steps, without saying so).
class CachedDocument {
  public:
    // `lockFiles`, when given, bounds the lock files kept open; it must outlive this entry.
    explicit CachedDocument(std::string path, Pellux::Util::LockFileCache* lockFiles = nullptr);
    CachedDocument(const CachedDocument&) = delete;
    CachedDocument& operator=(const CachedDocument&) = delete;

    const std::string& path() const { return path_; }
    Pellux::Util::LockFile& lockFile() { return lockFile_; }

    // The document, or null before the first parse and after drop().
    const XmlDocument& document() const { return document_; }
    // The stamp of the file that the document stands for.
    const FileStamp& stamp() const { return stamp_; }
    // True when a document is held and stands for the file with `stamp`, which is proven.
    bool isCurrentFor(const FileStamp& stamp) const {
        return document_ != nullptr && proven_ && stamp_ == stamp;
    }
    // The file's bytes that a document held with an unproven `stamp` was read from, or null
    // when there is no such document: the caller compares them with the file.
    const std::string* unconfirmedContent(const FileStamp& stamp) const {
        return document_ != nullptr && !proven_ && content_ && stamp_ == stamp ? &*content_
                                                                               : nullptr;
    }
    // True when the file with `stamp` (proven) was found not to parse, twice.
    bool failedFor(const FileStamp& stamp) const {
        return failures_ >= 2 && failed_ && *failed_ == stamp;
    }

    // A newly parsed document of the file with `stamp`, proven or else read from `content`
    // (none when the bytes parsed are not known: the next use parses again).
    void replace(XmlDocument document, const FileStamp& stamp, bool proven = true,
                 std::optional<std::string> content = std::nullopt);
    // The file with the new `stamp` still holds the bytes of the document held.
    void confirmed(const FileStamp& stamp, bool proven);
    // A changed copy of the document takes its place; the stamp stays until the copy is saved.
    void replaceDocument(XmlDocument document);
    // The document was saved as `content`, and the file now has `stamp`: nothing needs parsing
    // again.
    void saved(const FileStamp& stamp, bool proven, std::string content);
    // The file with the proven `stamp` did not parse; the document is dropped.
    void failed(const FileStamp& stamp);
    // Forgets the document: the next operation parses the file again. A failure remembered by
    // its stamp stays: it says what that very file holds.
    void drop();

    // findElement of `elementPath` in the document, through the index.
    xmlNode* findElement(const std::string& elementPath);
    // findNormalisedElement of `normalisedPath` in the document, through the index.
    xmlNode* findNormalisedElement(const std::string& normalisedPath);
    // findNamedValueElement of `keyPath` in the document, through the index.
    xmlNode* findNamedValueElement(const std::string& keyPath);
    // The elements from `first` down to `last` (a chain) were just created.
    void created(const xmlNode* first, const xmlNode* last);
    // `element` and everything below it are about to be unlinked and freed.
    void removing(const xmlNode* element) {
        index_.removing(element);
        ++generation_;
        ++edits_;
    }
    // Elements were removed.
    void removed() {
        index_.clear();
        ++generation_;
        ++edits_;
    }
    // The epoch of the directory's FileEvents at which the document was last found to stand
    // for the file with its inode watched, and when (coarse monotonic nanoseconds); epoch 0
    // when it was not, or when anything of the entry changed since.
    uint64_t quietEpoch() const { return quietEpoch_; }
    int64_t quietSince() const { return quietSince_; }
    void setQuiet(uint64_t epoch, int64_t since) {
        quietEpoch_ = epoch;
        quietSince_ = since;
    }

    // What a module that trusts its directory's writers keeps to give the document without
    // looking at the file (trusted_reads.h).
    TrustedStamp& trustedStamp() { return trustedStamp_; }
    const TrustedStamp& trustedStamp() const { return trustedStamp_; }

    // Changes whenever the document is replaced, dropped or gains or loses elements (whenever
    // the index forgets): what a lookup gave at one generation it gives again while the
    // generation stays, and the element it gave is still alive.
    uint64_t generation() const { return generation_; }
    // Changes whenever the generation does and whenever the document is saved, also after an
    // edit in place that kept every element: what was read of the document's text at one
    // count is there, unchanged, while the count stays.
    uint64_t edits() const { return edits_; }

  private:
    std::string path_;
    Pellux::Util::LockFile lockFile_;
    XmlDocument document_;
    FileStamp stamp_;
    bool proven_ = false;
    std::optional<std::string> content_;  // while the stamp is unproven
    std::optional<FileStamp> failed_;
    int failures_ = 0;  // of the file with the stamp `failed_`, in a row
    ElementIndex index_;
    uint64_t generation_ = 0;
    uint64_t edits_ = 0;
    uint64_t quietEpoch_ = 0;
    int64_t quietSince_ = 0;
    TrustedStamp trustedStamp_;
};
