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
    const ConfigFile file = configFileOf(key);
    std::optional<Pellux::Util::ExclusiveFileLock> lock;
    takeLock(file, lock, OriginLine::setValueLock);
    journal_.completeBatch(file);
    CachedDocument& cached = documentFor(key, file);
    // libxml2 tells of the memory it lacks on the host's standard error; the write reports
    // its failure itself.
    SilencedXmlErrors silenced;
    DocumentEdit edit(cached, writeMode_);
    edit.set(key, text);
    writer_.saveDocument(file, edit.finish());
    edit.saved();
    lock->unlock();
}

void ConfigModule::deleteKey(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::deleteKeyWithoutPath);
    const ConfigFile file = configFileOf(key);
    std::optional<Pellux::Util::ExclusiveFileLock> lock;
    takeLock(file, lock, OriginLine::deleteKeyLock);
    journal_.completeBatch(file);
    CachedDocument& cached = documentFor(key, file);
    SilencedXmlErrors silenced;
    DocumentEdit edit(cached, writeMode_);
    edit.remove(key);
    // Also when nothing was removed: the file is rewritten in the saved form.
    writer_.saveDocument(file, edit.finish());
    edit.saved();
    lock->unlock();
}
