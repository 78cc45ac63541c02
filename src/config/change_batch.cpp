// Several changes at once: all of them or none, each file saved once.
#include <libxml/tree.h>

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_key.h"
#include "config/config_module.h"
#include "config/document_copy.h"
#include "config/element_lookup.h"
#include "config/store_origin.h"
#include "config/value_writing.h"
#include "support/file_lock.h"

namespace {

// One change, checked: the key record stays the host's for the call.
struct CheckedChange {
    const ConfigKey* key;
    bool removes;
    std::optional<std::string> text;  // what a set stores; none for NoValue
};

// The changes that fall into one file, in the order the host gave them.
struct FileChanges {
    ConfigModule::ConfigFile file;
    std::vector<CheckedChange> changes;
    XmlDocument changed;  // the changed copy of the file's document, once prepared
    bool anyChange = false;
};

// Makes the file's changes on a copy of its document. True when the copy differs.
bool applyToCopy(xmlDoc* copy, const std::vector<CheckedChange>& changes) {
    bool changed = false;
    for (const CheckedChange& change : changes) {
        if (!change.removes) {
            changed = setValueInDocument(copy, *change.key, change.text) || changed;
            continue;
        }
        xmlNode* element = findElement(copy, elementPath(*change.key));
        if (element != nullptr) {
            xmlUnlinkNode(element);
            xmlFreeNode(element);
            changed = true;
        }
    }
    return changed;
}

}  // namespace

void ConfigModule::applyChanges(const ConfigChange* changes, size_t count) {
    // Every change is checked before any file is touched. The files come in name order, which
    // is the order their locks are taken in by every batch, so two batches never wait for each
    // other in a circle.
    std::map<std::string, FileChanges> files;
    for (size_t i = 0; i < count; ++i) {
        const ConfigChange& change = changes[i];
        CheckedChange checked{&change.key, false, std::nullopt};
        switch (change.operation) {
            case CFG_CHANGE_SET:
                requireKeyPath(change.key, 134);
                checked.text = storedValueText(change.key, change.value);
                break;
            case CFG_CHANGE_DELETE:
                requireKeyPath(change.key, 178);
                checked.removes = true;
                break;
            default:
                throw DAXO::ArgumentException(storeOrigin(530), "Unsupported change specified.");
        }
        const std::string name = configFileName(change.key);
        auto entry = files.find(name);
        if (entry == files.end()) {
            entry = files.emplace(name, FileChanges{configFileOf(change.key), {}, nullptr}).first;
        }
        entry->second.changes.push_back(std::move(checked));
    }

    // Each file is locked for the whole batch, its document read and the copy prepared before
    // the first save: a refused change (a key path no element can have) refuses the batch
    // with nothing written.
    std::list<std::optional<Pellux::Util::ExclusiveFileLock>> locks;
    for (auto& [name, file] : files) {
        takeLock(file.file, locks.emplace_back(), 157);
        CachedDocument& cached = documentFor(*file.changes.front().key, file.file);
        file.changed = wholeCopyOf(cached.document());
        file.anyChange = applyToCopy(file.changed.get(), file.changes);
    }

    // A failed save leaves the files saved before it changed and the others as they were.
    // A copy becomes the cached document only once it is saved, so that the cache never holds
    // what the file does not.
    for (auto& [name, file] : files) {
        if (file.anyChange) {
            saveDocument(file.file, file.changed);
            file.file.cached->replaceDocument(file.changed);
        }
    }
    for (auto& lock : locks) {
        lock->unlock();
    }
}
