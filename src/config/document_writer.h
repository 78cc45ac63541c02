// How a module writes its configuration files: the one save routine of every writer, under
// the file's exclusive lock, after which the cached document stands for the file as saved.
#pragma once

#include <functional>

#include "config/xml_document.h"
#include "config/document_store.h"
#include "config/saved_form.h"
#include "config/stored_file.h"

class DocumentWriter {
  public:
    // Saves through `store`, which tells the directory's file system and takes each saved
    // file's stamp; it must outlive the writer.
    explicit DocumentWriter(const DocumentStore& store);

    // Writes `document` to `file`, replacing it atomically where the directory allows (else in
    // place, see support/file_replace.h), and makes it the cached document of the file as
    // saved. The caller holds the file's exclusive lock. On failure drops the cached document
    // and throws DAXO::IOException.
    void saveDocument(const StoredFile& file, const XmlDocument& document) const;
    // The second half of saveDocument: writes `form` (savedFormOf) to the file, whose cached
    // document then stands for it as saved. Throws as saveDocument, dropping the cached
    // document.
    void saveForm(const StoredFile& file, const SavedForm& form) const;
    // Brackets a change of the file at `path` made otherwise, under its exclusive lock (see
    // DocumentStore::writing).
    Pellux::Util::WriteGeneration writing(const std::string& path) const {
        return store_->writing(path);
    }

  private:
    // What a save of `cached` checks right before it takes effect, on a network file system
    // (nothing elsewhere): that the file's write lock is still held and the file the path
    // names, as its server tells, is still the one read under it. Throws std::system_error
    // with Pellux::Util::FileRefusal::lockLost when not.
    std::function<void()> lockProof(CachedDocument& cached) const;

    const DocumentStore* store_;
};
