#include "config/element_text.h"

#include <new>

#include "config/config_names.h"
#include "config/xml_document.h"
#include "config/xml_errors.h"

// The value is the attribute without a namespace, the one that xmlSetProp writes; an
// attribute of that name in a namespace is another attribute.
bool hasValue(const xmlNode* element) {
    return xmlHasNsProp(element, BAD_CAST ConfigNames::valueAttribute, nullptr) != nullptr;
}

std::optional<std::string> attributeText(const xmlNode* element, const char* name) {
    const xmlAttr* attribute = xmlHasNsProp(element, BAD_CAST name, nullptr);
    if (attribute == nullptr) {
        return std::nullopt;
    }
    // The usual attribute holds one text node: read it where it is, without a copy.
    if (attribute->type == XML_ATTRIBUTE_NODE) {
        const xmlNode* text = attribute->children;
        if (text == nullptr) {
            return std::string();
        }
        if (text->type == XML_TEXT_NODE && text->next == nullptr && text->content != nullptr) {
            return std::string(reinterpret_cast<const char*>(text->content));
        }
    }
    // Text and entity references, or a default of the document type declaration. libxml2
    // joins the parts; when an allocation fails it may give null or leave parts out, and
    // only tells the error handler.
    SilencedXmlErrors silenced;
    XmlText text(xmlGetNoNsProp(element, BAD_CAST name));
    if (text == nullptr || silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return std::string(reinterpret_cast<const char*>(text.get()));
}

std::string valueText(const xmlNode* element) {
    return attributeText(element, ConfigNames::valueAttribute).value_or(std::string());
}

bool hasText(const xmlNode* element) {
    const xmlNode* first = element->children;
    return first != nullptr && first->type == XML_TEXT_NODE && first->content != nullptr &&
           first->content[0] != '\0';
}

std::string textContent(const xmlNode* element) {
    SilencedXmlErrors silenced;
    XmlText text(xmlNodeGetContent(element));
    if (text == nullptr || silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return reinterpret_cast<const char*>(text.get());
}
