#include "config/element_index.h"

#include "config/element_lookup.h"

namespace {

bool isPlainElement(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr;
}

std::string_view nameOf(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

// The segments of "/a/b/c" after the leading "/"; empty when the path is not of that form.
std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    for (std::string_view::size_type start = 1;;) {
        const std::string_view::size_type slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return segments;
        }
        start = slash + 1;
    }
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
    const std::vector<std::string_view> segments = segmentsOf(normalisedPath);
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
    // A new last child cannot come before a match, but filing the named values again is
    // cheap next to reasoning about every name a new element may bear.
    children.namedValuesFiled = false;
    children.namedValues.clear();
}

void ElementIndex::clear() {
    elements_.clear();
}
