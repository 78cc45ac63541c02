#include "config/stored_value.h"

#include "config/config_document.h"
#include "config/config_module.h"
#include "config/integer_text.h"
#include "config/key_path.h"
#include "support/code_page.h"

IntegerReading integerReadingOf(const std::string& text) {
    IntegerReading reading;
    reading.isInteger = parseInteger(text, reading.number);
    // A saturated number prints as its limit, which is not the text: no canonical form.
    reading.isCanonical = reading.isInteger && std::to_string(reading.number) == text;
    return reading;
}

StoredValue ConfigModule::readStoredValue(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::getValueWithoutPath);
    const ConfigFile file = configFileOf(key);
    if (file.cached == nullptr) {
        // Read under the lock as any file is: loading fails, since the index does not hold the
        // file, and throws the not-found kind getValue gives.
        documentToRead(key, file, ReadLocking::always, OriginLine::getValueLock);
        throw DAXO::NotFoundException(storeOrigin(OriginLine::getValueLock),
                                      "Configuration file is not indexed");
    }
    CachedDocument& cached = *file.cached;
    // The document as getValue reads it: under the shared lock, or without one when nothing
    // changed; then the key's element as getValue finds it.
    store_.read(cached, key.path, OriginLine::getValueLock);
    const xmlNode* element = cached.findElement(elementPath(key));
    if (element == nullptr) {
        element = cached.findNamedValueElement(key.path);
    }
    if (element == nullptr) {
        throw DAXO::NotFoundException(storeOrigin(OriginLine::missingKey),
                                      std::string("Key: ") + key.path);
    }
    StoredValue value;
    if (hasValue(element)) {
        const std::string stored = valueText(element);
        value.hasValue = true;
        value.reading = integerReadingOf(stored);
        value.text = Pellux::Util::fromUtf8(stored);
    }
    return value;
}
