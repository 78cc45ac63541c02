#include "config/child_iterator.h"

#include <cstring>
#include <optional>

#include "config/config_names.h"
#include "config/element_lookup.h"
#include "config/element_text.h"
#include "config/file_name.h"
#include "config/key_path.h"
#include "config/store_origin.h"
#include "support/code_page.h"

namespace {

// Text, and what stands for text: an entity reference is passed over like the text it
// expands to. Its children are the entity's declaration and the declarations after it, so a
// walk that took it for a child would wander through the document type declaration.
bool isText(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_ENTITY_REF_NODE;
}

bool isInANamespace(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr;
}

// What a walk reports: no text, no element in a namespace, which no key addresses and whose
// local name may be that of another element, and no character data section, which has no
// name to make a key path of. Such a section is a child all the same (currentHasChildren).
bool isReported(const xmlNode* node) {
    return !isText(node) && !isInANamespace(node) && node->type != XML_CDATA_SECTION_NODE;
}

// The section of a configuration file comes from its own name, never from the directory.
uint32_t sectionOfFile(const xmlDoc* document) {
    const char* url = reinterpret_cast<const char*>(document->URL);
    if (url == nullptr) {
        return sectionOfFileName({});
    }
    const char* slash = std::strrchr(url, '/');
    return sectionOfFileName(slash != nullptr ? slash + 1 : url);
}

// A named value element stands for the key named by its "name" attribute.
std::string entryKeyPath(const xmlNode* child) {
    std::string path = keyPathOf(child);
    if (child->type != XML_ELEMENT_NODE ||
        !xmlStrEqual(child->name, BAD_CAST ConfigNames::namedValueElement)) {
        return path;
    }
    const std::optional<std::string> name = attributeText(child, ConfigNames::nameAttribute);
    if (!name) {
        return path;
    }
    const std::string leaf = Pellux::Util::fromUtf8(*name);
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? leaf : path.substr(0, slash) + "/" + leaf;
}

}  // namespace

ChildIterator::ChildIterator(XmlDocument document, xmlNode* parent, ErrorReport report)
    : document_(std::move(document)), parent_(parent), reportFunction_(report) {}

xmlNode* ChildIterator::reportedAfter(xmlNode* node) const {
    xmlNode* candidate =
        node != nullptr ? node->next : (parent_ != nullptr ? parent_->children : nullptr);
    while (candidate != nullptr && !isReported(candidate)) {
        candidate = candidate->next;
    }
    if (candidate == nullptr || xmlStrEqual(candidate->name, BAD_CAST ConfigNames::rootElement)) {
        return nullptr;
    }
    return candidate;
}

std::optional<ChildEntry> ChildIterator::nextChild() {
    xmlNode* candidate = reportedAfter(current_);
    if (candidate == nullptr) {
        return std::nullopt;
    }
    // Moved before the entry is described: a failure below leaves the iterator past this child.
    current_ = candidate;
    ChildEntry entry;
    entry.section = sectionOfFile(current_->doc);
    entry.path = entryKeyPath(current_);
    if (hasText(current_)) {
        entry.content = textContent(current_);
    } else {
        entry.empty = !hasValue(current_);
    }
    return entry;
}

bool ChildIterator::currentHasChildren() const {
    if (current_ == nullptr) {
        return false;
    }
    for (const xmlNode* child = current_->children; child != nullptr; child = child->next) {
        if (isReported(child) || child->type == XML_CDATA_SECTION_NODE) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<ChildIterator> ChildIterator::openCurrentChildren() const {
    return std::make_unique<ChildIterator>(document_, current_, reportFunction_);
}
