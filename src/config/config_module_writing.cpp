// ConfigModule: the writes of one key, each a DocumentEdit of its file's document saved under
// the file's exclusive lock.
#include <optional>
#include <string>

#include "config/config_module.h"
#include "config/document_edit.h"
#include "config/key_path.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"
#include "support/reader_writer_lock.h"

void ConfigModule::setValue(const ConfigKey& key, const ConfigValue& value) {
    requireKeyPath(key, OriginLine::setValueWithoutPath);
    const std::optional<std::string> text = storedValueText(key, value);
    editKey(key, OriginLine::setValueLock, [&](DocumentEdit& edit) { edit.set(key, text); });
}

void ConfigModule::deleteKey(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::deleteKeyWithoutPath);
    // Also when nothing was removed: the file is rewritten in the saved form.
    editKey(key, OriginLine::deleteKeyLock, [&](DocumentEdit& edit) { edit.remove(key); });
}

void ConfigModule::editKey(const ConfigKey& key, int lockLine,
                           const std::function<void(DocumentEdit&)>& change) {
    const StoredFile file = configFileOf(key);
    std::optional<Pellux::Util::ExclusiveFileLock> lock;
    takeLock(file, lock, lockLine);
    journal_.completeBatch(file);
    CachedDocument& cached = documentFor(key, file);
    // libxml2 tells of the memory it lacks on the host's standard error; the write reports
    // its failure itself.
    SilencedXmlErrors silenced;
    DocumentEdit edit(cached, writeMode_);
    change(edit);
    writer_.saveDocument(file, edit.finish());
    edit.saved();
    lock->unlock();
}
