#include <cstring>
#include <optional>
#include <string>

#include "config/config_key.h"
#include "config/config_module.h"
#include "config/config_names.h"
#include "config/document_copy.h"
#include "config/document_save.h"
#include "config/element_lookup.h"
#include "config/value_writing.h"
#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"
#include "support/code_page.h"
#include "support/file_lock.h"

namespace {

// The parser refuses attribute values longer than this, so such a value would make the
// whole file unreadable.
constexpr size_t maximalValueLength = 10000000;
// Start tags up to this size are far from every input limit of the parser, whatever the
// escaping on saving makes of them; larger ones are checked by parsing the saved form.
constexpr size_t certainlyReadableTagSize = 1000000;

// True when `text` holds only characters that XML allows (it is valid UTF-8, coming from the
// code page conversion).
bool holdsOnlyXmlCharacters(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = bytes[i];
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return false;
        }
        // U+FFFE and U+FFFF, encoded EF BF BE and EF BF BF.
        if (byte == 0xEF && i + 2 < text.size() && bytes[i + 1] == 0xBF &&
            (bytes[i + 2] == 0xBE || bytes[i + 2] == 0xBF)) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void throwValueNotStorable(const ConfigKey& key) {
    throw DAXO::ArgumentException(storeOrigin(152),
                                  std::string("Value cannot be stored at '") + key.path + "'");
}

// The value text to store, or none for NoValue. Refuses, before any file is touched, a type
// that is not Integer, Text or NoValue and a text the file could not hold.
std::optional<std::string> storedTextOf(const ConfigKey& key, const ConfigValue& value) {
    switch (value.type) {
        case Integer:
            return std::to_string(value.integer);
        case Text: {
            if (value.text == nullptr) {
                throw DAXO::ArgumentException(storeOrigin(150), "Text value is missing.");
            }
            std::string text = Pellux::Util::toUtf8(value.text);
            if (text.size() > maximalValueLength || !holdsOnlyXmlCharacters(text)) {
                throwValueNotStorable(key);
            }
            return text;
        }
        case NoValue:
            return std::nullopt;
        default:
            throw DAXO::ArgumentException(storeOrigin(152), "Unsupported value type specified.");
    }
}

size_t attributeBytes(const xmlNode* element) {
    size_t size = 0;
    for (const xmlAttr* attribute = element->properties; attribute != nullptr;
         attribute = attribute->next) {
        size += xmlStrlen(attribute->name);
        for (const xmlNode* text = attribute->children; text != nullptr; text = text->next) {
            size += xmlStrlen(text->content);
        }
    }
    return size;
}

bool isCertainlyReadable(const xmlNode* element, const std::string& text) {
    size_t size = text.size() + (element != nullptr ? attributeBytes(element) : 0);
    return size <= certainlyReadableTagSize;
}

// True when one of the elements from `last` up to `first` (a chain just created) has a name
// whose prefix is bound where it stands: the saved file would be read back with the element
// in that namespace, where no key finds it.
bool landsInANamespace(const xmlNode* first, const xmlNode* last) {
    for (const xmlNode* element = last; element != nullptr; element = element->parent) {
        const char* name = reinterpret_cast<const char*>(element->name);
        const char* colon = std::strchr(name, ':');
        if (colon != nullptr && colon != name) {
            const std::string prefix(name, colon);
            // "xml" is bound in every document.
            if (prefix == "xml" || xmlSearchNs(element->doc, const_cast<xmlNode*>(element),
                                               BAD_CAST prefix.c_str()) != nullptr) {
                return true;
            }
        }
        if (element == first) {
            break;
        }
    }
    return false;
}

// Sets the element's "value" attribute to `text`. xmlSetProp gives the attribute also when
// the text node of the value, or its content, could not be allocated: the attribute would
// then be saved empty.
void storeValue(xmlNode* element, const std::string& text) {
    const xmlAttr* attribute =
        xmlSetProp(element, BAD_CAST ConfigNames::valueAttribute, BAD_CAST text.c_str());
    if (attribute == nullptr || (!text.empty() && (attribute->children == nullptr ||
                                                   attribute->children->content == nullptr))) {
        throw std::bad_alloc();
    }
}

// Until the write is saved, the cached document may hold a change that the file does not:
// a write that ends in any other way, whatever was thrown, drops the document, so that the
// next operation parses the file again instead of serving the change or saving it later.
class UnsavedChange {
  public:
    explicit UnsavedChange(CachedDocument& cached) : cached_(&cached) {}
    UnsavedChange(const UnsavedChange&) = delete;
    UnsavedChange& operator=(const UnsavedChange&) = delete;
    ~UnsavedChange() {
        if (cached_ != nullptr) {
            cached_->drop();
        }
    }
    void saved() { cached_ = nullptr; }

  private:
    CachedDocument* cached_;
};

}  // namespace

void ConfigModule::setValue(const ConfigKey& key, const ConfigValue& value) {
    requireKeyPath(key, 134);
    const std::optional<std::string> text = storedTextOf(key, value);
    const ConfigFile file = configFileOf(key);
    std::optional<Pellux::Util::ExclusiveFileLock> lock;
    takeLock(file, lock, 157);
    CachedDocument& cached = documentFor(key, file);
    UnsavedChange change(cached);
    // libxml2 tells of the memory it lacks on the host's standard error; the write reports
    // its failure itself.
    SilencedXmlErrors silenced;
    const std::string keyElementPath = elementPath(key);
    XmlDocument document = cached.document();
    xmlNode* element = cached.findElement(keyElementPath);
    const bool valueUncertain = text && !isCertainlyReadable(element, *text);
    const bool namesUncertain =
        element == nullptr && documentEncodingOf(document.get()) != DocumentEncoding::unicode;
    const bool mustVerify = valueUncertain || namesUncertain;
    // Open iterators walk the document they were opened on, and a change that must first be
    // proven readable must not reach the cache before it is: both work on a copy.
    const bool onCopy = document.use_count() > 2 || mustVerify;
    if (onCopy) {
        document = wholeCopyOf(document);
        element = element != nullptr ? findElement(document.get(), keyElementPath) : nullptr;
    }
    xmlNode* firstCreated = nullptr;
    if (element == nullptr) {
        element = createElement(document.get(), keyElementPath, key.path, &firstCreated);
        if (landsInANamespace(firstCreated, element)) {
            throwIllegalKeyPath(key.path);
        }
    }
    if (text) {
        storeValue(element, *text);
    }
    if (mustVerify && !parsesAsConfigFile(serialiseDocument(document.get()))) {
        if (valueUncertain) {
            throwValueNotStorable(key);
        }
        throwIllegalKeyPath(key.path);
    }
    if (onCopy) {
        cached.replaceDocument(document);
    } else if (firstCreated != nullptr) {
        cached.created(firstCreated, element);
    }
    saveDocument(file, document);
    change.saved();
    lock->unlock();
}

void ConfigModule::deleteKey(const ConfigKey& key) {
    requireKeyPath(key, 178);
    const ConfigFile file = configFileOf(key);
    std::optional<Pellux::Util::ExclusiveFileLock> lock;
    takeLock(file, lock, 182);
    CachedDocument& cached = documentFor(key, file);
    UnsavedChange change(cached);
    // libxml2 tells of the memory it lacks on the host's standard error; the write reports
    // its failure itself.
    SilencedXmlErrors silenced;
    const std::string keyElementPath = elementPath(key);
    XmlDocument document = cached.document();
    xmlNode* element = cached.findElement(keyElementPath);
    if (element != nullptr) {
        if (document.use_count() > 2) {
            document = wholeCopyOf(document);
            element = findElement(document.get(), keyElementPath);
            cached.replaceDocument(document);
        }
        cached.removed();
        xmlUnlinkNode(element);
        xmlFreeNode(element);
    }
    // Also when nothing was removed: the file is rewritten in the saved form.
    saveDocument(file, document);
    change.saved();
    lock->unlock();
}

std::optional<std::string> storedValueText(const ConfigKey& key, const ConfigValue& value) {
    return storedTextOf(key, value);
}

bool setValueInDocument(xmlDoc* document, const ConfigKey& key,
                        const std::optional<std::string>& text) {
    const std::string keyElementPath = elementPath(key);
    xmlNode* element = findElement(document, keyElementPath);
    const bool valueUncertain = text && !isCertainlyReadable(element, *text);
    const bool namesUncertain =
        element == nullptr && documentEncodingOf(document) != DocumentEncoding::unicode;
    const bool created = element == nullptr;
    if (created) {
        element = createElement(document, keyElementPath, key.path);
    }
    if (text && xmlSetProp(element, BAD_CAST ConfigNames::valueAttribute, BAD_CAST text->c_str()) ==
                    nullptr) {
        throw std::bad_alloc();
    }
    if ((valueUncertain || namesUncertain) && !parsesAsConfigFile(serialiseDocument(document))) {
        if (valueUncertain) {
            throwValueNotStorable(key);
        }
        throwIllegalKeyPath(key.path);
    }
    return created || text.has_value();
}
