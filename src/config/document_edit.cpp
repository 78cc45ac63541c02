#include "config/document_edit.h"

#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "config/config_names.h"
#include "config/document_copy.h"
#include "config/document_encoding.h"
#include "config/document_parse.h"
#include "config/element_lookup.h"
#include "config/key_path.h"
#include "config/saved_form.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"
#include "support/code_page.h"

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
    throw DAXO::ArgumentException(storeOrigin(OriginLine::unsupportedValueType),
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
                throw DAXO::ArgumentException(storeOrigin(OriginLine::textValueMissing),
                                              "Text value is missing.");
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
            throw DAXO::ArgumentException(storeOrigin(OriginLine::unsupportedValueType),
                                          "Unsupported value type specified.");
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

// Sets the element's attribute `name` to `text`. xmlSetProp gives the attribute also when
// the text node of the value, or its content, could not be allocated: the attribute would
// then be saved empty.
void storeAttribute(xmlNode* element, const char* name, const std::string& text) {
    const xmlAttr* attribute = xmlSetProp(element, BAD_CAST name, BAD_CAST text.c_str());
    if (attribute == nullptr || (!text.empty() && (attribute->children == nullptr ||
                                                   attribute->children->content == nullptr))) {
        throw std::bad_alloc();
    }
}

void storeValue(xmlNode* element, const std::string& text) {
    storeAttribute(element, ConfigNames::valueAttribute, text);
}

}  // namespace

DocumentEdit::DocumentEdit(CachedDocument& cached, WriteMode mode)
    : cached_(&cached), mode_(mode), document_(cached.document()) {
    // Open iterators walk the document they were opened on: the cache and this edit hold
    // the other references.
    if (document_.use_count() > 2) {
        moveToCopy();
    }
}

DocumentEdit::~DocumentEdit() {
    if (changed_ && !saved_) {
        cached_->drop();
    }
}

void DocumentEdit::moveToCopy() {
    document_ = wholeCopyOf(document_);
    copyIndex_.clear();
    onCopy_ = true;
}

xmlNode* DocumentEdit::find(const std::string& elementPath) {
    if (!onCopy_) {
        return cached_->findElement(elementPath);
    }
    std::string normalised;
    return normaliseElementPath(elementPath, normalised)
               ? copyIndex_.find(document_.get(), normalised)
               : nullptr;
}

void DocumentEdit::created(const xmlNode* first, const xmlNode* last) {
    if (!onCopy_) {
        cached_->created(first, last);
        return;
    }
    for (const xmlNode* element = last; element != nullptr; element = element->parent) {
        copyIndex_.added(element);
        if (element == first) {
            break;
        }
    }
}

void DocumentEdit::removing(const xmlNode* element) {
    if (onCopy_) {
        copyIndex_.removing(element);
    } else {
        cached_->removing(element);
    }
}

xmlNode* DocumentEdit::findNamedValue(const std::string& keyPath) {
    if (!onCopy_) {
        return cached_->findNamedValueElement(keyPath);
    }
    std::string parentPath;
    std::string leaf;
    if (!splitNamedValueKeyPath(keyPath, parentPath, leaf)) {
        return nullptr;
    }
    xmlNode* parent = find(parentPath);
    return parent != nullptr ? copyIndex_.findNamedValue(parent, leaf) : nullptr;
}

xmlNode* DocumentEdit::createMissing(const std::string& elementPath, const ConfigKey& key) {
    xmlNode* firstCreated = nullptr;
    xmlNode* last = createElement(
        document_.get(), elementPath, key.path,
        [this](const std::string& normalised) {
            return onCopy_ ? copyIndex_.find(document_.get(), normalised)
                           : cached_->findNormalisedElement(normalised);
        },
        &firstCreated);
    created(firstCreated, last);
    if (landsInANamespace(firstCreated, last)) {
        throwIllegalKeyPath(key.path);
    }
    return last;
}

bool DocumentEdit::needsNamedValue(const ConfigKey& key) {
    const std::string path = key.path;
    const std::string::size_type separator = path.find_last_of("/\\");
    const std::string leaf = separator == std::string::npos ? path : path.substr(separator + 1);
    return leaf.find_first_of(" .*(") != std::string::npos ||
           !isStorableElementName(Pellux::Util::toUtf8(leaf));
}

bool DocumentEdit::createNamedValue(const ConfigKey& key, const std::optional<std::string>& text) {
    std::string parentPath;
    std::string leaf;
    if (!splitNamedValueKeyPath(key.path, parentPath, leaf)) {
        return false;
    }
    changed_ = true;  // from here on, whatever fails
    xmlNode* parent = find(parentPath);
    if (parent == nullptr) {
        parent = createMissing(parentPath, key);
    }
    // Filled before it joins the document, so that no lookup ever meets it half made.
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> named(
        xmlNewDocNode(document_.get(), nullptr, BAD_CAST ConfigNames::namedValueElement, nullptr),
        xmlFreeNode);
    if (named == nullptr) {
        throw std::bad_alloc();
    }
    storeAttribute(named.get(), ConfigNames::nameAttribute, leaf);
    if (text) {
        storeAttribute(named.get(), ConfigNames::valueAttribute, *text);
    }
    // The named value lookup ends at a child named like the root element: the new element goes
    // before the first such child, where the lookup still finds it.
    xmlNode* stopper = nullptr;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_TEXT_NODE && endsNamedValueVisit(child)) {
            stopper = child;
            break;
        }
    }
    xmlNode* element = named.release();
    if (stopper != nullptr) {
        xmlAddPrevSibling(stopper, element);
        // Not a last child: the index learns of it by forgetting.
        if (onCopy_) {
            copyIndex_.clear();
        } else {
            cached_->removed();
        }
    } else {
        xmlAddChild(parent, element);
        created(element, element);
    }
    const bool valueUncertain = text && !isCertainlyReadable(element, *text);
    if ((valueUncertain || documentEncodingOf(document_.get()) != DocumentEncoding::unicode) &&
        !parsesAsConfigFile(serialiseDocument(document_.get()))) {
        if (valueUncertain) {
            throwValueNotStorable(key);
        }
        throwIllegalKeyPath(key.path);
    }
    return true;
}

void DocumentEdit::set(const ConfigKey& key, const std::optional<std::string>& text) {
    try {
        setWithinLimits(key, text);
    } catch (const std::bad_alloc&) {
        // A document parsed with a bound on its distinct names refuses a new name past it as a
        // failed allocation: the file could not hold the name and still be read.
        if (xmlDict* names = document_->dict) {
            const size_t limit = xmlDictSetLimit(names, 0);
            xmlDictSetLimit(names, limit);
            if (limit != 0 && xmlDictGetUsage(names) + std::strlen(key.path) >= limit) {
                throw DAXO::ArgumentException(storeOrigin(OriginLine::illegalKeyPath),
                                              std::string("Illegal key path: '") + key.path +
                                                  "': the file holds as many distinct names as a "
                                                  "configuration file may");
            }
        }
        throw;
    }
}

void DocumentEdit::setWithinLimits(const ConfigKey& key, const std::optional<std::string>& text) {
    const std::string keyElementPath = elementPath(key);
    xmlNode* element = find(keyElementPath);
    if (element == nullptr && mode_ == WriteMode::asRead) {
        element = findNamedValue(key.path);
        if (element == nullptr && needsNamedValue(key) && createNamedValue(key, text)) {
            return;
        }
    }
    const bool valueUncertain = text && !isCertainlyReadable(element, *text);
    const bool namesUncertain =
        element == nullptr && documentEncodingOf(document_.get()) != DocumentEncoding::unicode;
    if (element == nullptr) {
        changed_ = true;  // from here on, whatever fails
        element = createMissing(keyElementPath, key);
    }
    if (text) {
        changed_ = true;
        storeValue(element, *text);
    }
    if ((valueUncertain || namesUncertain) &&
        !parsesAsConfigFile(serialiseDocument(document_.get()))) {
        if (valueUncertain) {
            throwValueNotStorable(key);
        }
        throwIllegalKeyPath(key.path);
    }
}

void DocumentEdit::remove(const ConfigKey& key) {
    auto take = [this](xmlNode* element) {
        changed_ = true;
        removing(element);
        xmlUnlinkNode(element);
        xmlFreeNode(element);
    };
    const std::string keyElementPath = elementPath(key);
    while (xmlNode* element = find(keyElementPath)) {
        take(element);
        if (mode_ != WriteMode::asRead) {
            return;
        }
    }
    if (mode_ == WriteMode::asRead) {
        while (xmlNode* element = findNamedValue(key.path)) {
            take(element);
        }
    }
}

const XmlDocument& DocumentEdit::finish() {
    if (onCopy_) {
        cached_->replaceDocument(document_);
        onCopy_ = false;
    }
    return document_;
}

std::optional<std::string> storedValueText(const ConfigKey& key, const ConfigValue& value) {
    return storedTextOf(key, value);
}
