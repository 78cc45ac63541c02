/*
 * Turns element paths and key paths into nodes of a libxml2 tree, and adds the nodes a path lacks.
 * A lookup first brings the path into normal form, then cuts it into segments and walks the tree
 * with them; a named value lookup finds the parent element that way and then scans its children.
 * Creation checks the whole path before it touches the tree, climbs to the deepest ancestor that
 * exists, and appends the rest below it. The nodes given back are those of the document's own
 * tree, not copies.
 */
#include "config/element_lookup.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "config/element_text.h"
#include "config/config_names.h"
#include "config/key_path.h"
#include "config/store_origin.h"
#include "support/code_page.h"

namespace {

// The type is tested first because ns is not among the leading fields that all kinds of libxml2
// tree node share.
bool hasName(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// Depth-first in document order, descending only into elements that match the segment of
// their depth; iterative, so that deep paths cannot exhaust the stack.
xmlNode* findBySegments(xmlDoc* document, const std::vector<std::string_view>& segments) {
    xmlNode* root = xmlDocGetRootElement(document);
    if (segments.empty() || root == nullptr || !hasName(root, segments[0])) {
        return nullptr;
    }
    if (segments.size() == 1) {
        return root;
    }
    // position[d] is the candidate at depth d + 1 below the chain matched so far.
    std::vector<xmlNode*> position{root->children};
    // The stack's size is also the index of the segment to match: with one entry, the children of
    // the root are compared with segments[1], since segments[0] was the root itself.
    while (!position.empty()) {
        const size_t depth = position.size();
        // A reference, so that skipping siblings moves the stored position too. It must be taken
        // anew on each pass, because push_back and pop_back invalidate it.
        xmlNode*& candidate = position.back();
        while (candidate != nullptr && !hasName(candidate, segments[depth])) {
            candidate = candidate->next;
        }
        if (candidate == nullptr) {
            position.pop_back();
            // The element one level up matched its name but holds no match below, so the walk goes
            // on with its next sibling. For "/daxo_vemrakit/A/B" with two A elements, of which
            // only the second holds a B, this is the step from the first A to the second.
            if (!position.empty()) {
                position.back() = position.back()->next;
            }
            continue;
        }
        if (depth + 1 == segments.size()) {
            return candidate;
        }
        position.push_back(candidate->children);
    }
    return nullptr;
}

}  // namespace

void throwIllegalKeyPath(const std::string& keyPath) {
    throw DAXO::ArgumentException(storeOrigin(OriginLine::illegalKeyPath),
                                  "Illegal key path: '" + keyPath + "'");
}

xmlNode* findNormalisedElement(xmlDoc* document, const std::string& normalisedPath) {
    return findBySegments(document, elementPathSegments(normalisedPath));
}

xmlNode* findElement(xmlDoc* document, const std::string& elementPath) {
    std::string normalised;
    return normaliseElementPath(elementPath, normalised)
               ? findNormalisedElement(document, normalised)
               : nullptr;
}

std::optional<std::string> namedValueNameOf(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE || node->ns != nullptr ||
        !xmlStrEqual(node->name, BAD_CAST ConfigNames::namedValueElement)) {
        return std::nullopt;
    }
    return attributeText(node, ConfigNames::nameAttribute);
}

// Only the name counts here, so an element of that name in a namespace ends the visit as well.
bool endsNamedValueVisit(const xmlNode* node) {
    return xmlStrEqual(node->name, BAD_CAST ConfigNames::rootElement);
}

xmlNode* findNamedValueElement(xmlDoc* document, const std::string& keyPath) {
    std::string parentPath;
    std::string leaf;
    if (!splitNamedValueKeyPath(keyPath, parentPath, leaf)) {
        return nullptr;
    }
    xmlNode* parent = findElement(document, parentPath);
    if (parent == nullptr) {
        return nullptr;
    }
    xmlNode* found = nullptr;
    visitNamedValueElements(parent, [&](xmlNode* element, const char* name) {
        if (leaf == name) {
            found = element;
        }
        // False ends the visit, so among elements with the same name the first in document order
        // wins.
        return found == nullptr;
    });
    return found;
}

xmlNode* createElement(xmlDoc* document, const std::string& elementPath, const std::string& keyPath,
                       xmlNode** firstCreated) {
    // Without an index, each step of the climb walks the tree again from its root.
    return createElement(
        document, elementPath, keyPath,
        [document](const std::string& normalised) {
            return findNormalisedElement(document, normalised);
        },
        firstCreated);
}

xmlNode* createElement(xmlDoc* document, const std::string& elementPath, const std::string& keyPath,
                       const std::function<xmlNode*(const std::string&)>& findExisting,
                       xmlNode** firstCreated) {
    std::string path = withoutSpaces(elementPath);
    if (holdsRefusedCharacter(path)) {
        throwIllegalKeyPath(keyPath);
    }
    const std::string utf8Path = Pellux::Util::toUtf8(path);
    // The segments are views into utf8Path, which must therefore stay alive and unchanged until
    // the last element is made.
    const std::vector<std::string_view> segments = elementPathSegments(utf8Path);
    // The test for no segments must come first, since begin() + 1 needs at least one. The root's
    // name is left out of the name check because the root is never created here, only found.
    if (segments.empty() || !isStorableElementDepth(segments.size()) ||
        !std::all_of(segments.begin() + 1, segments.end(), isStorableElementName)) {
        throwIllegalKeyPath(keyPath);
    }
    // Climb to the deepest existing ancestor, then create the rest from the top down.
    size_t existing = segments.size() - 1;
    xmlNode* parent = nullptr;
    for (; existing > 0; --existing) {
        const std::string_view& last = segments[existing - 1];
        // The prefix runs from the start of the path to the end of this segment: for A in
        // "/daxo_vemrakit/A/B" that is 15 + 1 = 16 characters, "/daxo_vemrakit/A".
        parent =
            findExisting(std::string(utf8Path, 0, last.data() + last.size() - utf8Path.data()));
        if (parent != nullptr) {
            break;
        }
    }
    // A path of the root alone also ends here, as the climb makes no pass for it; so no second
    // root is ever added.
    if (parent == nullptr) {
        throw DAXO::ArgumentException(
            storeOrigin(OriginLine::illegalKeyPath),
            std::string("Root element( ") + ConfigNames::rootElement + " ) was not found!");
    }
    for (size_t depth = existing; depth < segments.size(); ++depth) {
        // The copy supplies the terminating null that a view into the path lacks. The element gets
        // no namespace, as lookups would otherwise pass over it.
        xmlNode* element = xmlNewDocNode(document, nullptr,
                                         BAD_CAST std::string(segments[depth]).c_str(), nullptr);
        if (element == nullptr) {
            throw std::bad_alloc();
        }
        parent = xmlAddChild(parent, element);
        // Set as soon as the topmost element is linked, so the caller has it even when a later
        // allocation throws.
        if (depth == existing && firstCreated != nullptr) {
            *firstCreated = parent;
        }
    }
    return parent;
}
