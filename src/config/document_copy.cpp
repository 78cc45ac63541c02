/*
 * Deep-copies a parsed libxml2 document and, for callers that will save the copy, repairs and
 * checks it before handing it out. The plain copy is a single libxml2 call; the whole copy starts
 * from it, relinks the content models, puts the missing processing instructions back and then
 * compares both trees. Both repairs have to run before the comparison, which would otherwise
 * reject the copy for its wrong parent links or its absent instructions. The comparisons walk the
 * two trees in step, with lists of pairs still to visit instead of recursion. Nothing is kept
 * between calls, and failure is reported as std::bad_alloc.
 */
#include "config/document_copy.h"

#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/tree.h>

#include <new>
#include <utility>
#include <vector>

namespace {

// Two null strings are equal, but null and an empty string are not, so a text that is absent on
// one side only counts as a difference.
bool sameText(const xmlChar* left, const xmlChar* right) {
    return xmlStrEqual(left, right) != 0;
}

// Compared by content, since the copy has namespace objects of its own and the pointers differ
// even when all is well. Null matches only null.
bool sameNamespace(const xmlNs* left, const xmlNs* right) {
    if (left == nullptr || right == nullptr) {
        return left == right;
    }
    return sameText(left->href, right->href) && sameText(left->prefix, right->prefix);
}

bool sameNamespaceDefinitions(const xmlNs* left, const xmlNs* right) {
    for (; left != nullptr && right != nullptr; left = left->next, right = right->next) {
        if (!sameNamespace(left, right)) {
            return false;
        }
    }
    // The loop stops at the end of the shorter list: with definitions a, b on the left and only a
    // on the right, the loop finds no difference, and the leftover b is noticed here.
    return left == nullptr && right == nullptr;
}

bool sameEnumeration(const xmlEnumeration* left, const xmlEnumeration* right) {
    for (; left != nullptr && right != nullptr; left = left->next, right = right->next) {
        if (!sameText(left->name, right->name)) {
            return false;
        }
    }
    return left == nullptr && right == nullptr;
}

// A sequence or choice of n names is a chain n deep (through c2), so content models are
// walked without recursion. Each part must also name its whole as parent, as libxml2's
// serialiser climbs back through those links.
bool sameContentModel(const xmlElementContent* left, const xmlElementContent* right) {
    // For (a, b, c) the whole has a as c1 and a nested sequence of b and c as c2. The pair of
    // wholes queues the pair of a's and the pair of nested sequences; the latter is taken first
    // and queues b and c in turn.
    std::vector<std::pair<const xmlElementContent*, const xmlElementContent*>> pending{
        {left, right}};
    while (!pending.empty()) {
        auto [leftPart, rightPart] = pending.back();
        pending.pop_back();
        // Missing children are queued as null too: null on both sides ends a branch, null on one
        // side means that a part was lost. A declaration without a content model passes in the
        // same way.
        if (leftPart == nullptr || rightPart == nullptr) {
            if (leftPart != rightPart) {
                return false;
            }
            continue;
        }
        if (leftPart->type != rightPart->type || leftPart->ocur != rightPart->ocur ||
            !sameText(leftPart->name, rightPart->name) ||
            !sameText(leftPart->prefix, rightPart->prefix)) {
            return false;
        }
        for (auto [leftChild, rightChild] :
             {std::pair{leftPart->c1, rightPart->c1}, std::pair{leftPart->c2, rightPart->c2}}) {
            // The parent pointers themselves belong to different trees, so what is compared is
            // whether each child points back to its own whole.
            if (leftChild != nullptr && rightChild != nullptr &&
                (leftChild->parent == leftPart) != (rightChild->parent == rightPart)) {
                return false;
            }
            pending.emplace_back(leftChild, rightChild);
        }
    }
    return true;
}

// A missing table counts as 0 and so matches an empty one; xmlHashSize gives -1 for null, which
// the cast would turn into a huge number.
size_t sizeOfTable(void* table) {
    return table != nullptr ? static_cast<size_t>(xmlHashSize(static_cast<xmlHashTable*>(table)))
                            : 0;
}

// Compares one node with its copy, without their children: type, name, namespace, text, and
// for an element its attributes and namespace definitions; `pending` receives the pairs of
// child lists still to compare.
bool sameNode(const xmlNode* left, const xmlNode* right,
              std::vector<std::pair<const xmlNode*, const xmlNode*>>& pending) {
    // Equal types come first: each case below casts both nodes to the structure that the left
    // one's type calls for.
    if (left->type != right->type || !sameText(left->name, right->name)) {
        return false;
    }
    switch (left->type) {
        case XML_ELEMENT_NODE:
            if (!sameNamespace(left->ns, right->ns) ||
                !sameNamespaceDefinitions(left->nsDef, right->nsDef)) {
                return false;
            }
            {
                // Attributes are matched by position, so the copy must keep their order as well.
                const xmlAttr* leftAttribute = left->properties;
                const xmlAttr* rightAttribute = right->properties;
                for (; leftAttribute != nullptr && rightAttribute != nullptr;
                     leftAttribute = leftAttribute->next, rightAttribute = rightAttribute->next) {
                    if (!sameText(leftAttribute->name, rightAttribute->name) ||
                        !sameNamespace(leftAttribute->ns, rightAttribute->ns)) {
                        return false;
                    }
                    // An attribute's value is a list of child nodes, so it is queued and compared
                    // like any other child list; a value whose text node is missing shows up
                    // there.
                    pending.emplace_back(leftAttribute->children, rightAttribute->children);
                }
                if (leftAttribute != nullptr || rightAttribute != nullptr) {
                    return false;
                }
            }
            pending.emplace_back(left->children, right->children);
            // True means only that nothing differs so far: the attribute values and children just
            // queued are still to be compared.
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return sameText(left->content, right->content);
        case XML_ENTITY_DECL: {
            // Its children are the parsed replacement, made only where a reference was read.
            const auto* leftEntity = reinterpret_cast<const xmlEntity*>(left);
            const auto* rightEntity = reinterpret_cast<const xmlEntity*>(right);
            return leftEntity->etype == rightEntity->etype &&
                   sameText(leftEntity->content, rightEntity->content) &&
                   sameText(leftEntity->ExternalID, rightEntity->ExternalID) &&
                   sameText(leftEntity->SystemID, rightEntity->SystemID);
        }
        case XML_ENTITY_REF_NODE:
            // Its children are the entity's declaration, compared where the declarations are.
            return true;
        case XML_ATTRIBUTE_DECL: {
            const auto* leftDeclaration = reinterpret_cast<const xmlAttribute*>(left);
            const auto* rightDeclaration = reinterpret_cast<const xmlAttribute*>(right);
            return leftDeclaration->atype == rightDeclaration->atype &&
                   leftDeclaration->def == rightDeclaration->def &&
                   sameText(leftDeclaration->defaultValue, rightDeclaration->defaultValue) &&
                   sameText(leftDeclaration->prefix, rightDeclaration->prefix) &&
                   sameText(leftDeclaration->elem, rightDeclaration->elem) &&
                   sameEnumeration(leftDeclaration->tree, rightDeclaration->tree);
        }
        case XML_ELEMENT_DECL: {
            const auto* leftDeclaration = reinterpret_cast<const xmlElement*>(left);
            const auto* rightDeclaration = reinterpret_cast<const xmlElement*>(right);
            return leftDeclaration->etype == rightDeclaration->etype &&
                   sameText(leftDeclaration->prefix, rightDeclaration->prefix) &&
                   sameContentModel(leftDeclaration->content, rightDeclaration->content);
        }
        case XML_DTD_NODE: {
            // Notations are saved from their table, not from the tree.
            const auto* leftDtd = reinterpret_cast<const xmlDtd*>(left);
            const auto* rightDtd = reinterpret_cast<const xmlDtd*>(right);
            // Of the tables only the number of entries is compared. The declarations among the
            // DTD's children are compared one by one through the list queued below.
            if (!sameText(leftDtd->ExternalID, rightDtd->ExternalID) ||
                !sameText(leftDtd->SystemID, rightDtd->SystemID) ||
                sizeOfTable(leftDtd->notations) != sizeOfTable(rightDtd->notations) ||
                sizeOfTable(leftDtd->entities) != sizeOfTable(rightDtd->entities) ||
                sizeOfTable(leftDtd->pentities) != sizeOfTable(rightDtd->pentities)) {
                return false;
            }
            pending.emplace_back(left->children, right->children);
            return true;
        }
        default:
            // Nothing else reaches a saved file but its name.
            return true;
    }
}

bool sameTree(const xmlDoc* original, const xmlDoc* copy) {
    if (!sameText(original->encoding, copy->encoding) ||
        !sameText(original->version, copy->version) || !sameText(original->URL, copy->URL) ||
        original->standalone != copy->standalone ||
        (original->intSubset == nullptr) != (copy->intSubset == nullptr)) {
        return false;
    }
    std::vector<std::pair<const xmlNode*, const xmlNode*>> pending{
        {original->children, copy->children}};
    while (!pending.empty()) {
        auto [left, right] = pending.back();
        pending.pop_back();
        // Each pair holds the heads of two sibling lists, which are followed to their ends here
        // while sameNode queues the lists one level down. Depth of nesting therefore costs memory
        // in `pending`, not call stack.
        for (; left != nullptr && right != nullptr; left = left->next, right = right->next) {
            if (!sameNode(left, right, pending)) {
                return false;
            }
        }
        // One list ended before the other, as when the last child of an element was not copied.
        if (left != nullptr || right != nullptr) {
            return false;
        }
    }
    return true;
}

// libxml2's copy of an element declaration links the parts of a sequence or choice after the
// second to a wrong parent, and its serialiser, climbing back through those links, then
// writes only the first two names: every part is linked to its whole here.
void linkContentModelParents(xmlDoc* copy) {
    if (copy->intSubset == nullptr) {
        return;
    }
    std::vector<xmlElementContent*> pending;
    for (xmlNode* node = copy->intSubset->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_DECL) {
            // The content is null for an element declared EMPTY or ANY; the loop below skips it.
            pending.push_back(reinterpret_cast<xmlElement*>(node)->content);
        }
    }
    while (!pending.empty()) {
        xmlElementContent* part = pending.back();
        pending.pop_back();
        if (part == nullptr) {
            continue;
        }
        for (xmlElementContent* child : {part->c1, part->c2}) {
            if (child != nullptr) {
                // Set for every child, whether or not its link was right already. The topmost part
                // of a model has no whole, and its own parent link is left as it is.
                child->parent = part;
                pending.push_back(child);
            }
        }
    }
}

// libxml2's copy of a document type declaration leaves out its processing instructions:
// they are copied here, each to its place among the declarations.
void copyDeclarationInstructions(const xmlDoc* original, xmlDoc* copy) {
    if (original->intSubset == nullptr || copy->intSubset == nullptr) {
        return;
    }
    auto* copiedDtd = reinterpret_cast<xmlNode*>(copy->intSubset);
    // The first copied declaration that the walk over the original has not passed yet. The copy
    // holds no instructions at the start, so only other nodes advance it: for the original A,
    // instruction, B it moves from A to B, and the instruction goes in before B.
    xmlNode* position = copiedDtd->children;
    for (const xmlNode* node = original->intSubset->children; node != nullptr; node = node->next) {
        if (node->type != XML_PI_NODE) {
            if (position != nullptr) {
                position = position->next;
            }
            continue;
        }
        xmlNode* instruction = xmlNewDocPI(copy, node->name, node->content);
        if (instruction == nullptr) {
            throw std::bad_alloc();
        }
        // Several instructions in a row keep their order, as each goes directly before the same
        // declaration and so after the one inserted last. With no declaration left, the
        // instruction goes to the end.
        if (position != nullptr) {
            xmlAddPrevSibling(position, instruction);
        } else {
            xmlAddChild(copiedDtd, instruction);
        }
    }
}

}  // namespace

XmlDocument copyDocument(const XmlDocument& document) {
    // The 1 asks for a recursive copy, with the children and not just the document node.
    xmlDoc* copy = xmlCopyDoc(document.get(), 1);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return ownedDocument(copy);
}

XmlDocument wholeCopyOf(const XmlDocument& document) {
    XmlDocument copy = copyDocument(document);
    linkContentModelParents(copy.get());
    copyDeclarationInstructions(document.get(), copy.get());
    // A copy that differs is given up as a failed allocation, so callers meet the same exception
    // as when no copy could be made.
    if (!sameTree(document.get(), copy.get())) {
        throw std::bad_alloc();
    }
    return copy;
}
