// ConfigModule: reading a key's value (getValue, readStoredValue, queryKey), through the key
// memo and the document store.
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "config/element_text.h"
#include "config/config_module.h"
#include "config/config_names.h"
#include "config/element_lookup.h"
#include "config/integer_text.h"
#include "config/key_path.h"
#include "config/store_origin.h"
#include "support/code_page.h"
#include "support/file_access.h"

namespace {

// The "value" attribute's text where libxml2 keeps it (the usual single text node), or null
// when it must be put together (entity references), as valueText does.
const char* valueTextInPlace(const xmlNode* element) {
    // The attribute without a namespace, as everywhere: "x:value" is no value.
    const xmlAttr* attribute = xmlHasNsProp(element, BAD_CAST ConfigNames::valueAttribute, nullptr);
    if (attribute == nullptr || attribute->type != XML_ATTRIBUTE_NODE) {
        return nullptr;
    }
    const xmlNode* text = attribute->children;
    if (text == nullptr) {
        return "";
    }
    if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
        return reinterpret_cast<const char*>(text->content);
    }
    return nullptr;
}

// What a read of `element`'s value gives whatever the key's type: its text where the document
// keeps it whole, read as an integer once.
KeyMemo::Entry::Value valueOf(const xmlNode* element) {
    KeyMemo::Entry::Value value;
    value.present = hasValue(element);
    if (!value.present) {
        return value;
    }
    value.text = valueTextInPlace(element);
    if (value.text != nullptr) {
        value.length = std::strlen(value.text);
        value.isInteger = parseIntegerText(value.text, value.length, value.integer);
        value.hostsAsIs = Pellux::Util::fromUtf8LeavesUnchanged(value.text, value.length);
    }
    return value;
}

// The value as the key's type asks for it, none for text that is no integer when the key asks
// for an integer. `stored` is the UTF-8 text; `isInteger` and `number` its reading as an
// integer, `hostsAsIs` whether the host takes it as it is.
std::optional<KeyValue> storedValue(const ConfigKey& key, std::string_view stored, bool isInteger,
                                    int32_t number, bool hostsAsIs) {
    if (key.valueType != Text && isInteger) {
        return KeyValue(number);
    }
    if (key.valueType == Integer) {
        return std::nullopt;
    }
    if (hostsAsIs) {
        // Viewed where it is: the host's copy is the only allocation of the read.
        return KeyValue(stored);
    }
    return KeyValue(Pellux::Util::fromUtf8(std::string(stored)));
}

}  // namespace

std::optional<KeyValue> ConfigModule::getValue(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::getValueWithoutPath);
    // A key read before is resolved by the memo: no file name is built, no path normalised.
    KeyMemo::Entry* memo = keyMemo_.find(key.section, key.path);
    if (memo == nullptr) {
        const StoredFile file = configFileOf(key);
        if (file.cached == nullptr) {
            // Read under the lock as any file is, and loading then fails: the index does not
            // hold the file.
            store_.read(file, key.path, ReadLocking::always, OriginLine::getValueLock);
            return std::nullopt;
        }
        memo = &keyMemo_.remember(key.section, key.path, *file.cached);
    }
    // Without the lock where the document is proven current and no writer is at work (see
    // DocumentStore::isCurrentWithoutLock); the shared lock guards the reading and parsing of
    // the file only, and the lookup after it works on the cached document.
    CachedDocument& cached = store_.read(*memo->file, key.path, OriginLine::getValueLock);

    if (!memo->knowsValue()) {
        if (!memo->knowsElement()) {
            const xmlNode* found = cached.findElement(elementPath(key));
            if (found == nullptr) {
                found = cached.findNamedValueElement(key.path);
            }
            memo->found(found);
        }
        if (memo->element != nullptr) {
            memo->valueRead(valueOf(memo->element));
        }
    }
    if (memo->element == nullptr) {
        return readMissingKey(key);
    }
    // A repeated read of an unchanged document looks nothing up and parses nothing.
    const KeyMemo::Entry::Value& value = memo->value;
    if (!value.present) {
        return KeyValue();
    }
    if (value.text != nullptr) {
        return storedValue(key, std::string_view(value.text, value.length), value.isInteger,
                           value.integer, value.hostsAsIs);
    }
    // Put together from entity references: the value holds the text it was put together in.
    std::string stored = valueText(memo->element);
    int32_t number = 0;
    const bool isInteger = parseIntegerText(stored.c_str(), stored.size(), number);
    if (key.valueType != Text && isInteger) {
        return KeyValue(number);
    }
    if (key.valueType == Integer) {
        return std::nullopt;
    }
    if (Pellux::Util::fromUtf8LeavesUnchanged(stored.c_str(), stored.size())) {
        return KeyValue(std::move(stored));
    }
    return KeyValue(Pellux::Util::fromUtf8(stored));
}

KeyValue ConfigModule::readMissingKey(const ConfigKey& key) {
    switch (key.valueType) {
        case Integer:
            return KeyValue(key.defaultInteger);
        case Text:
            if (key.defaultText == nullptr) {
                throw DAXO::ArgumentException(storeOrigin(OriginLine::defaultTextMissing),
                                              "Default text is missing.");
            }
            return KeyValue(std::string_view(key.defaultText));
        default:
            throw DAXO::NotFoundException(storeOrigin(OriginLine::missingKey),
                                          std::string("Key: ") + key.path + " has a wrong type");
    }
}

int32_t ConfigModule::queryKey(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::queryKey);
    const StoredFile file = configFileOf(key);
    int32_t flags = 0;
    // A query makes no lock file: where none exists, no writer has ever written.
    CachedDocument& cached =
        documentToRead(key, file, ReadLocking::whenParsing, OriginLine::queryKey);
    if (cached.findElement(elementPath(key)) != nullptr) {
        flags |= KEY_EXISTS;
    }
    if (Pellux::Util::canOpenForWriting(file.path)) {
        flags |= KEY_WRITABLE;
    }
    return flags;
}

StoredValue ConfigModule::readStoredValue(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::getValueWithoutPath);
    const StoredFile file = configFileOf(key);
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
