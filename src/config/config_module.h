// The module object behind a host's module handle.
//
// A module fixes its configuration directory at creation, indexes the *.xml files that the
// directory holds then, and caches the last parsed document of each. Its operations resolve
// a key to one indexed file, take that file's lock, and read its document through the
// module's DocumentStore or change it through a DocumentEdit that its DocumentWriter saves
// (a batch over several files: its BatchJournal). Each operation has its file
// (config_module_*.cpp).
// One module (and its iterators) is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/batch_change.h"
#include "config/batch_journal.h"
#include "config/cached_document.h"
#include "config/document_store.h"
#include "config/document_writer.h"
#include "config/error_report.h"
#include "config/key_memo.h"
#include "config/key_value.h"
#include "config/store_origin.h"
#include "config/stored_value.h"
#include "config/write_mode.h"
#include "support/file_system_kind.h"
#include "support/lock_file_cache.h"
#include "vemra_config.h"

class ChangeWatch;
class ChildIterator;
class DocumentEdit;

class ConfigModule {
  public:
    // Completes `directory` (absolute when it begins with "/", else relative to the
    // executable's directory, the working directory when empty) and indexes its *.xml files.
    // Throws DAXO::NotFoundException when the directory does not exist, and the file-system
    // library's error when it cannot be listed.
    ConfigModule(const std::string& directory, ErrorReportFunction report);
    // The same, reporting to a report function with a context (config_module.cpp).
    ConfigModule(const std::string& directory, ErrorReport report);
    ConfigModule(const ConfigModule&) = delete;
    ConfigModule& operator=(const ConfigModule&) = delete;
    // Frees every cached document without saving.
    ~ConfigModule();

    const ErrorReport& reportFunction() const { return reportFunction_; }
    // What the module's writes change (document_edit.h); WriteMode::asSpecified unless set
    // right after creation.
    void setWriteMode(WriteMode mode) { writeMode_ = mode; }
    // Reads trust every writer of the directory to move its generation page
    // (trusted_reads.h); set right after creation. Throws std::bad_alloc.
    void trustWriters() { store_.trustWriters(directory_); }
    const std::string& directory() const { return directory_; }

    // Reading (config_module_reading.cpp): the key's value as its valueType asks for it (see
    // key_value.h for how long a text it views stays valid), or none where the key holds text
    // that is no integer and valueType asks for an integer.
    std::optional<KeyValue> getValue(const ConfigKey& key);
    // The key's value as stored, with its integer reading (config_module_reading.cpp): read
    // as getValue reads. Throws DAXO::NotFoundException when the key or its file does not exist.
    StoredValue readStoredValue(const ConfigKey& key);
    // KEY_WRITABLE | KEY_EXISTS, each as far as it holds.
    int32_t queryKey(const ConfigKey& key);

    // Writing (config_module_writing.cpp): change the key's document through a DocumentEdit, the
    // one write routine with every check of a write, and save it to its file under the file's
    // exclusive lock.
    void setValue(const ConfigKey& key, const ConfigValue& value);
    void deleteKey(const ConfigKey& key);
    // Makes the changes all or nothing, each checked in turn before any file is touched
    // (config_module_batch.cpp): each file's changes by one DocumentEdit of its document,
    // saved once under the file's exclusive lock, the files locked in name order and every
    // document changed before the first save.
    void applyChanges(const std::vector<BatchChange>& changes);

    // A new iterator over the children of the key's element (config_module_iterators.cpp),
    // owned by the caller.
    std::unique_ptr<ChildIterator> openChildren(const ConfigKey& key);
    // A new iterator over the top-level keys of `section` (config_module_section.cpp), owned
    // by the caller.
    std::unique_ptr<ChildIterator> openSection(uint32_t section);
    // A new watch over the key's subtree (config_module_iterators.cpp), owned by the caller;
    // it keeps nothing of the module.
    std::unique_ptr<ChangeWatch> openWatch(const ConfigKey& key);

    // The path of the key's configuration file (the section's own for an empty or null path)
    // once it reads as a configuration document (config_module_files.cpp). Throws
    // DAXO::NotFoundException when the file does not exist, and DAXO::IOException naming the
    // file and saying why when it exists but is no configuration document or cannot be read.
    std::string keyFile(const ConfigKey& key);

    // Creates the section's own file in the directory, holding an empty document, and indexes
    // it. Never replaces or follows what the name holds: throws DAXO::IOException when it
    // exists, DAXO::ArgumentException for a section other than 0 and 1, and
    // DAXO::NotFoundException when the directory is gone; a file that cannot be written whole
    // is removed again.
    void createSectionFile(uint32_t section);

  private:
    // The key's configuration file: its path, and its cache entry, or null when the index
    // does not hold it. Throws as configFileName.
    StoredFile configFileOf(const ConfigKey& key);
    // The name of the key's configuration file: the longest indexed candidate built from the
    // section and leading key path segments, or the section's own file name. Throws
    // DAXO::ArgumentException for a section other than 0 and 1.
    std::string configFileName(const ConfigKey& key) const;
    // directory() joined with a file name.
    std::string pathInDirectory(const std::string& name) const;
    // The indexed or not indexed file of that name in directory().
    StoredFile fileNamed(const std::string& name);
    void scanDirectory();

    // Reading goes through the module's document store (document_store.h): the cache entry of
    // the key's file, its document current with the file on disk, read under the shared lock
    // as `locking` says (getValue and openSection always; queryKey and openChildren only when
    // they must parse). Throws as DocumentStore::read.
    using ReadLocking = DocumentStore::Locking;
    CachedDocument& documentToRead(const ConfigKey& key, const StoredFile& file,
                                   ReadLocking locking, int originLine) {
        return store_.read(file, key.path, locking, originLine);
    }
    // For a writer holding the file's exclusive lock: the cache entry of the key's file, its
    // document current with the file on disk, by the proof every reader uses. Throws as
    // DocumentStore::documentUnderLock.
    CachedDocument& documentFor(const ConfigKey& key, const StoredFile& file) {
        return store_.documentUnderLock(file, key.path);
    }
    // A write of one key: its file locked (exclusive, `lockLine` with a time-out), a batch
    // left in flight over it completed, its document current, changed by `change` through one
    // DocumentEdit and saved. Throws as the change, takeLock and DocumentWriter::saveDocument.
    void editKey(const ConfigKey& key, int lockLine,
                 const std::function<void(DocumentEdit&)>& change);
    // The default of a key whose element does not exist.
    KeyValue readMissingKey(const ConfigKey& key);

    // Declared before the index: the index's lock files unregister from it when they go.
    Pellux::Util::LockFileCache lockFiles_;
    std::map<std::string, CachedDocument, std::less<>> index_;
    std::string directory_;
    // Its stamp rule is chosen once, when the module is made, by the directory's file system.
    DocumentStore store_{Pellux::Util::FileSystemKind::local};
    // Every save, and every batch over several files, goes through these.
    DocumentWriter writer_{store_};
    BatchJournal journal_{writer_, [this](const std::string& name) { return fileNamed(name); }};
    ErrorReport reportFunction_;
    // What the keys read resolved to (their file, their element), for reading them again.
    KeyMemo keyMemo_;
    WriteMode writeMode_ = WriteMode::asSpecified;
};
