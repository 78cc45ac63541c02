#include "config/element_index.h"

#include <algorithm>

#include "config/config_names.h"
#include "config/element_lookup.h"
#include "config/key_path.h"

namespace {

bool isPlainElement(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr;
}

std::string_view nameOf(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

}  // namespace

xmlNode* ElementIndex::Namesakes::at(size_t position) const {
    if (position == 0) {
        return first;
    }
    return position - 1 < later.size() ? later[position - 1] : nullptr;
}

ElementIndex::Children& ElementIndex::childrenOf(const xmlNode* element) {
    if (auto entry = elements_.find(element); entry != elements_.end()) {
        return entry->second;
    }
    // Filed aside and entered whole: an entry cut short by a failed allocation would call
    // elements that exist missing.
    Children children;
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (isPlainElement(child)) {
            Namesakes& namesakes = children.byName[nameOf(child)];
            (namesakes.first == nullptr ? namesakes.first : namesakes.later.emplace_back()) = child;
        }
    }
    return elements_.emplace(element, std::move(children)).first->second;
}

const ElementIndex::Namesakes* ElementIndex::namesakes(const xmlNode* parent,
                                                       std::string_view name) {
    const Children& children = childrenOf(parent);
    auto entry = children.byName.find(name);
    return entry != children.byName.end() ? &entry->second : nullptr;
}

xmlNode* ElementIndex::find(xmlDoc* document, const std::string& normalisedPath) {
    const std::vector<std::string_view> segments = elementPathSegments(normalisedPath);
    xmlNode* root = xmlDocGetRootElement(document);
    if (segments.empty() || root == nullptr || !isPlainElement(root) ||
        nameOf(root) != segments[0]) {
        return nullptr;
    }
    if (segments.size() == 1) {
        return root;
    }
    // Depth first in document order, as the walk goes: at each depth the namesakes of the
    // segment below the element chosen above, the next one tried when a chain dead-ends.
    struct Level {
        const Namesakes* candidates;
        size_t next;
    };
    std::vector<Level> levels{{namesakes(root, segments[1]), 0}};
    while (!levels.empty()) {
        Level& level = levels.back();
        xmlNode* candidate =
            level.candidates != nullptr ? level.candidates->at(level.next++) : nullptr;
        if (candidate == nullptr) {
            levels.pop_back();
            continue;
        }
        const size_t depth = levels.size();  // of the candidate, the root at 0
        if (depth + 1 == segments.size()) {
            return candidate;
        }
        levels.push_back({namesakes(candidate, segments[depth + 1]), 0});
    }
    return nullptr;
}

xmlNode* ElementIndex::findNamedValue(xmlNode* parent, std::string_view leaf) {
    Children& children = childrenOf(parent);
    if (!children.namedValuesFiled) {
        decltype(children.namedValues) namedValues;
        visitNamedValueElements(parent, [&namedValues](xmlNode* element, const char* name) {
            namedValues.try_emplace(name, element);
            return true;
        });
        children.namedValues = std::move(namedValues);
        children.namedValuesFiled = true;
    }
    auto entry = children.namedValues.find(leaf);
    return entry != children.namedValues.end() ? entry->second : nullptr;
}

void ElementIndex::added(const xmlNode* element) {
    if (element->parent == nullptr) {
        return;
    }
    auto entry = elements_.find(element->parent);
    if (entry == elements_.end()) {
        return;  // filed with the others when a lookup first passes through the parent
    }
    Children& children = entry->second;
    if (isPlainElement(element)) {
        Namesakes& namesakes = children.byName[nameOf(element)];
        (namesakes.first == nullptr ? namesakes.first : namesakes.later.emplace_back()) =
            const_cast<xmlNode*>(element);
    }
    if (mayChangeNamedValues(element)) {
        children.namedValuesFiled = false;
        children.namedValues.clear();
    }
}

bool ElementIndex::mayChangeNamedValues(const xmlNode* element) {
    // Only a named value element, or one that ends the named value visit, changes what the
    // named value lookup finds among its siblings.
    return element->type == XML_ELEMENT_NODE &&
           (xmlStrEqual(element->name, BAD_CAST ConfigNames::namedValueElement) ||
            endsNamedValueVisit(element));
}

void ElementIndex::removing(const xmlNode* element) {
    if (elements_.empty()) {
        return;
    }
    // Entries of the subtree, iteratively: a node freed now may be allocated again for a
    // new element, which must not inherit its entry.
    std::vector<const xmlNode*> pending{element};
    while (!pending.empty()) {
        const xmlNode* node = pending.back();
        pending.pop_back();
        if (elements_.erase(node) == 0) {
            continue;  // nothing below an element that was never filed was filed either
        }
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                pending.push_back(child);
            }
        }
    }
    if (element->parent == nullptr) {
        return;
    }
    auto entry = elements_.find(element->parent);
    if (entry == elements_.end()) {
        return;
    }
    Children& children = entry->second;
    if (isPlainElement(element)) {
        auto named = children.byName.find(nameOf(element));
        if (named != children.byName.end()) {
            Namesakes& namesakes = named->second;
            if (namesakes.first == element) {
                if (namesakes.later.empty()) {
                    children.byName.erase(named);
                } else {
                    namesakes.first = namesakes.later.front();
                    namesakes.later.erase(namesakes.later.begin());
                    // The key views the name of the first namesake, which goes with it.
                    auto entry = children.byName.extract(named);
                    entry.key() = nameOf(namesakes.first);
                    children.byName.insert(std::move(entry));
                }
            } else {
                namesakes.later.erase(
                    std::remove(namesakes.later.begin(), namesakes.later.end(), element),
                    namesakes.later.end());
            }
        }
    }
    if (mayChangeNamedValues(element)) {
        children.namedValuesFiled = false;
        children.namedValues.clear();
    }
}

void ElementIndex::clear() {
    elements_.clear();
}
