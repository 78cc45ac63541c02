#include "config/cached_document.h"

#include <utility>

#include "config/element_lookup.h"

CachedDocument::CachedDocument(std::string path, Pellux::Util::LockFileCache* lockFiles)
    : path_(std::move(path)), lockFile_(path_, lockFiles) {}

void CachedDocument::replace(XmlDocument document, const FileStamp& stamp) {
    replaceDocument(std::move(document));
    stamp_ = stamp;
}

void CachedDocument::replaceDocument(XmlDocument document) {
    index_.clear();
    document_ = std::move(document);
    ++generation_;
}

void CachedDocument::drop() {
    index_.clear();
    document_.reset();
    ++generation_;
}

xmlNode* CachedDocument::findElement(const std::string& elementPath) {
    std::string normalised;
    if (document_ == nullptr || !normaliseElementPath(elementPath, normalised)) {
        return nullptr;
    }
    return index_.find(document_.get(), normalised);
}

xmlNode* CachedDocument::findNormalisedElement(const std::string& normalisedPath) {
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
    for (const xmlNode* element = last; element != nullptr; element = element->parent) {
        index_.added(element);
        if (element == first) {
            break;
        }
    }
}
