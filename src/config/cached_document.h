// The module's cache entry of one indexed configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_document.h"
#include "config/element_index.h"
#include "config/file_stamp.h"
#include "support/lock_file.h"

// The file's path and its lock file (kept open), the document last parsed from the file
// (with the changes made since), the stamp of the file that document stands for, and an
// index of the document's elements.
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
    // True when a document is held and stands for the file with `stamp`.
    bool isCurrentFor(const FileStamp& stamp) const {
        return document_ != nullptr && stamp_ == stamp;
    }

    // A newly parsed document of the file with `stamp`.
    void replace(XmlDocument document, const FileStamp& stamp);
    // A changed copy of the document takes its place; the stamp stays until the copy is saved.
    void replaceDocument(XmlDocument document);
    // The document was saved, and the file now has `stamp`: nothing needs parsing again.
    void saved(const FileStamp& stamp) { stamp_ = stamp; }
    // Forgets the document: the next operation parses the file again.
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
    }
    // Elements were removed.
    void removed() {
        index_.clear();
        ++generation_;
    }
    // Changes whenever the document is replaced, dropped or gains or loses elements (whenever
    // the index forgets): what a lookup gave at one generation it gives again while the
    // generation stays, and the element it gave is still alive.
    uint64_t generation() const { return generation_; }

  private:
    std::string path_;
    Pellux::Util::LockFile lockFile_;
    XmlDocument document_;
    FileStamp stamp_;
    ElementIndex index_;
    uint64_t generation_ = 0;
};
