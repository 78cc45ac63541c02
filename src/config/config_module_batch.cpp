// Several changes at once: all of them or none, each file saved once.
#include <libxml/tree.h>

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_module.h"
#include "config/document_edit.h"
#include "config/key_path.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"
#include "support/reader_writer_lock.h"

namespace {

// One change, checked: the key record stays the host's for the call.
struct CheckedChange {
    const ConfigKey* key;
    bool removes;
    std::optional<std::string> text;  // what a set stores; none for NoValue
};

// The changes that fall into one file, in the order the host gave them.
struct FileChanges {
    StoredFile file;
    std::vector<CheckedChange> changes;
    std::optional<DocumentEdit> edit;  // once the file is locked and read
};

}  // namespace

void ConfigModule::applyChanges(const std::vector<BatchChange>& changes) {
    // Every change is checked before any file is touched. The files come in name order, which
    // is the order their locks are taken in by every batch, so two batches never wait for each
    // other in a circle.
    std::map<std::string, FileChanges> files;
    for (const BatchChange& change : changes) {
        CheckedChange checked{change.key, false, std::nullopt};
        switch (change.operation) {
            case BatchChange::Operation::set:
                requireKeyPath(*change.key, OriginLine::setValueWithoutPath);
                checked.text = storedValueText(*change.key, *change.value);
                break;
            case BatchChange::Operation::remove:
                requireKeyPath(*change.key, OriginLine::deleteKeyWithoutPath);
                checked.removes = true;
                break;
            default:
                throw DAXO::ArgumentException(storeOrigin(OriginLine::unsupportedChange),
                                              "Unsupported change specified.");
        }
        const std::string name = configFileName(*change.key);
        auto [entry, added] = files.try_emplace(name);
        if (added) {
            entry->second.file = configFileOf(*change.key);
        }
        entry->second.changes.push_back(std::move(checked));
    }

    // Every file's document is made current first, each under its own shared lock only: the
    // exclusive locks below are held while the changes are made and saved, not while another
    // file is waited for or parsed (unless it changed in between, and then for one parse within
    // the limits of document_parse.h).
    for (auto& [name, file] : files) {
        documentToRead(*file.changes.front().key, file.file, ReadLocking::always,
                       OriginLine::setValueLock);
    }
    // Each file is locked for the whole batch, its document read and changed before the first
    // save: a refused change (a key path no element can have) refuses the batch with nothing
    // written, and the edits that did not reach their files drop their cached documents.
    std::list<std::optional<Pellux::Util::ExclusiveFileLock>> locks;
    SilencedXmlErrors silenced;
    for (auto& [name, file] : files) {
        takeLock(file.file, locks.emplace_back(), OriginLine::setValueLock);
        journal_.completeBatch(file.file);
        CachedDocument& cached = documentFor(*file.changes.front().key, file.file);
        DocumentEdit& edit = file.edit.emplace(cached, writeMode_);
        for (const CheckedChange& change : file.changes) {
            if (change.removes) {
                edit.remove(*change.key);
            } else {
                edit.set(*change.key, change.text);
            }
        }
    }

    // One changed file is replaced atomically; several are saved together, so that either
    // all of them show the batch or none does, whatever ends the process.
    std::vector<FileChanges*> changed;
    for (auto& [name, file] : files) {
        if (file.edit->changed()) {
            changed.push_back(&file);
        }
    }
    if (changed.size() == 1) {
        writer_.saveDocument(changed.front()->file, changed.front()->edit->finish());
        changed.front()->edit->saved();
    } else if (changed.size() > 1) {
        std::vector<StoredFile> changedFiles;
        std::vector<SavedForm> forms;
        for (FileChanges* file : changed) {
            changedFiles.push_back(file->file);
            forms.push_back(savedFormOf(file->file, file->edit->finish()));
        }
        journal_.saveTogether(changedFiles, forms);
        for (FileChanges* file : changed) {
            file->edit->saved();
        }
    }
    for (auto& lock : locks) {
        lock->unlock();
    }
}
