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
}

void CachedDocument::drop() {
    index_.clear();
    document_.reset();
}

xmlNode* CachedDocument::findElement(const std::string& elementPath) {
    std::string normalised;
    if (document_ == nullptr || !normaliseElementPath(elementPath, normalised)) {
        return nullptr;
    }
    return index_.find(document_.get(), normalised);
}

void CachedDocument::created(const xmlNode* first, const xmlNode* last) {
    for (const xmlNode* element = last; element != nullptr; element = element->parent) {
        index_.added(element);
        if (element == first) {
            break;
        }
    }
}
