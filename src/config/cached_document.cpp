/*
 * Keeps one parsed document, its element index, the stamp of its file and two change counters in
 * step. A parse ends in replace() or failed(), while confirmed() and saved() move the stamp
 * without touching the document or its index. Lookups go through the index and give null while no
 * document is held.
 */
#include "config/cached_document.h"

#include <utility>

#include "config/element_lookup.h"

CachedDocument::CachedDocument(std::string path, Pellux::Util::LockFileCache* lockFiles)
    : path_(std::move(path)), lockFile_(path_, lockFiles) {}

void CachedDocument::replace(XmlDocument document, const FileStamp& stamp, bool proven,
                             std::optional<std::string> content) {
    quietEpoch_ = 0;
    // This also empties the index and raises both counters, so elements found earlier count as
    // stale.
    replaceDocument(std::move(document));
    failed_.reset();
    failures_ = 0;
    stamp_ = stamp;
    proven_ = proven;
    // Without the bytes, an unproven stamp confirms nothing: the next use parses again.
    content_ = proven ? std::nullopt : std::move(content);
}

void CachedDocument::confirmed(const FileStamp& stamp, bool proven) {
    quietEpoch_ = 0;
    stamp_ = stamp;
    proven_ = proven;
    if (proven) {
        // With an unproven stamp the bytes stay, ready for the next comparison.
        content_.reset();
    }
}

void CachedDocument::saved(const FileStamp& stamp, bool proven, std::string content) {
    quietEpoch_ = 0;
    // A save may follow an edit of the document in place (a value attribute set anew), which
    // changes no element and so no generation.
    ++edits_;
    failed_.reset();
    failures_ = 0;
    stamp_ = stamp;
    proven_ = proven;
    content_ = proven ? std::nullopt : std::optional<std::string>(std::move(content));
}

void CachedDocument::failed(const FileStamp& stamp) {
    // A first failure gives 1, a second with an equal stamp 2, which makes failedFor() true;
    // another stamp starts again at 1.
    const int failures = failed_ && *failed_ == stamp ? failures_ + 1 : 1;
    drop();
    failed_ = stamp;
    failures_ = failures;
}

void CachedDocument::replaceDocument(XmlDocument document) {
    quietEpoch_ = 0;
    // The index is emptied before the document it was built from is let go.
    index_.clear();
    document_ = std::move(document);
    ++generation_;
    ++edits_;
}

void CachedDocument::drop() {
    quietEpoch_ = 0;
    index_.clear();
    document_.reset();
    content_.reset();
    proven_ = false;
    ++generation_;
    ++edits_;
}

xmlNode* CachedDocument::findElement(const std::string& elementPath) {
    std::string normalised;
    if (document_ == nullptr || !normaliseElementPath(elementPath, normalised)) {
        return nullptr;
    }
    return index_.find(document_.get(), normalised);
}

xmlNode* CachedDocument::findNormalisedElement(const std::string& normalisedPath) {
    // The path is used as given, so the caller must have normalised it.
    return document_ != nullptr ? index_.find(document_.get(), normalisedPath) : nullptr;
}

xmlNode* CachedDocument::findNamedValueElement(const std::string& keyPath) {
    std::string parentPath;
    std::string leaf;
    if (document_ == nullptr || !splitNamedValueKeyPath(keyPath, parentPath, leaf)) {
        return nullptr;
    }
    xmlNode* parent = findElement(parentPath);
    return parent != nullptr ? index_.findNamedValue(parent, leaf) : nullptr;
}

void CachedDocument::created(const xmlNode* first, const xmlNode* last) {
    ++generation_;
    ++edits_;
    // Walks up from the deepest element: for a chain a/b/c with `first` a, it adds c, b, then a,
    // and stops there.
    for (const xmlNode* element = last; element != nullptr; element = element->parent) {
        index_.added(element);
        if (element == first) {
            break;
        }
    }
}
