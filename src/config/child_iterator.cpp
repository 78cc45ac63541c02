#include "config/child_iterator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config_key.h"
#include "config/config_module.h"
#include "config/config_names.h"
#include "config/element_lookup.h"
#include "config/store_origin.h"
#include "support/code_page.h"

namespace {

struct CFree {
    void operator()(char* text) const { std::free(text); }
};
using CText = std::unique_ptr<char, CFree>;

CText duplicate(const std::string& text) {
    CText copy(strdup(text.c_str()));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

bool isText(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// The section of a configuration file comes from its own name, never from the directory.
uint32_t sectionOfFile(const xmlDoc* document) {
    const char* url = reinterpret_cast<const char*>(document->URL);
    if (url == nullptr) {
        return 2;
    }
    const char* slash = std::strrchr(url, '/');
    const char* name = slash != nullptr ? slash + 1 : url;
    auto beginsWith = [name](const char* prefix) {
        return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
    };
    if (beginsWith(ConfigNames::sharedSection)) {
        return 1;
    }
    if (beginsWith(ConfigNames::personalSection)) {
        return 0;
    }
    return 2;
}

// A named value element stands for the key named by its "name" attribute.
std::string entryKeyPath(const xmlNode* child) {
    std::string path = keyPathOf(child);
    if (child->type != XML_ELEMENT_NODE ||
        !xmlStrEqual(child->name, BAD_CAST ConfigNames::namedValueElement)) {
        return path;
    }
    XmlText name(xmlGetProp(child, BAD_CAST ConfigNames::nameAttribute));
    if (name == nullptr) {
        return path;
    }
    const std::string leaf = Pellux::Util::fromUtf8(reinterpret_cast<const char*>(name.get()));
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? leaf : path.substr(0, slash) + "/" + leaf;
}

}  // namespace

ChildIterator::ChildIterator(XmlDocument document, xmlNode* parent, ErrorReportFunction report)
    : document_(std::move(document)), parent_(parent), reportFunction_(report) {}

xmlNode* ChildIterator::reportedAfter(xmlNode* node) const {
    xmlNode* candidate =
        node != nullptr ? node->next : (parent_ != nullptr ? parent_->children : nullptr);
    while (candidate != nullptr && isText(candidate)) {
        candidate = candidate->next;
    }
    if (candidate == nullptr || xmlStrEqual(candidate->name, BAD_CAST ConfigNames::rootElement)) {
        return nullptr;
    }
    return candidate;
}

bool ChildIterator::nextChild(ConfigKey& entry) {
    xmlNode* candidate = reportedAfter(current_);
    if (candidate == nullptr) {
        return false;
    }
    // Moved before the entry is described: a failure below leaves the iterator past this child.
    current_ = candidate;
    CText path = duplicate(entryKeyPath(current_));
    const bool withText = hasText(current_);
    CText content = withText ? duplicate(textContent(current_)) : nullptr;
    if (!hasValue(current_) && !withText) {
        entry.valueType = NoValue;
    }
    entry.section = sectionOfFile(current_->doc);
    entry.path = path.release();
    if (withText) {
        entry.contentText = content.release();
    }
    return true;
}

bool ChildIterator::currentHasChildren() const {
    if (current_ == nullptr) {
        return false;
    }
    for (const xmlNode* child = current_->children; child != nullptr; child = child->next) {
        if (!isText(child)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<ChildIterator> ChildIterator::openCurrentChildren() const {
    return std::make_unique<ChildIterator>(document_, current_, reportFunction_);
}

std::unique_ptr<ChildIterator> ConfigModule::openChildren(const ConfigKey& key) {
    requireKeyPath(key, 265);
    CachedDocument& cached =
        documentToRead(key, configFileOf(key), ReadLocking::whenParsing, 265);
    XmlDocument document = cached.document();
    xmlNode* element = cached.findElement(elementPath(key));
    if (element == nullptr) {
        throw DAXO::NotFoundException(storeOrigin(270),
                                      std::string("Key does not exist: ") + key.path);
    }
    return std::make_unique<ChildIterator>(std::move(document), element, reportFunction());
}
