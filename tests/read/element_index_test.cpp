// The element index must give exactly what the document-order walk gives, before and after
// the document changes.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <random>
#include <string>
#include <vector>

#include "config/cached_document.h"
#include "config/element_lookup.h"

namespace {

// Names repeat on purpose: several elements share a path, and some chains dead-end.
const char* const names[] = {"A", "B", "C", "Paper size", "x:y"};

// Each call adds one level, so a depth of 4 gives up to four levels below the root, one more than
// the longest candidate path. The draws come in a fixed order, so a seed gives the same tree each
// time.
void addChildren(xmlDoc* document, xmlNode* parent, std::mt19937& random, int depth) {
    if (depth == 0) {
        return;
    }
    const int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
        // Picks only from A, B and C. The last two names of the table are looked up but not
        // created here, which gives paths that miss.
        const char* name = names[random() % 3];
        xmlNode* child = xmlNewDocNode(document, nullptr, BAD_CAST name, nullptr);
        xmlAddChild(parent, child);
        addChildren(document, child, random, depth - 1);
    }
    // A comment after the children, one time in four, makes the lookups meet a node that is not an
    // element.
    if (random() % 4 == 0) {
        xmlAddChild(parent, xmlNewDocComment(document, BAD_CAST "note"));
    }
}

// The returned pointer owns the whole tree: once the root is set, xmlFreeDoc frees it and its
// descendants with the document.
XmlDocument randomDocument(unsigned seed) {
    std::mt19937 random(seed);
    XmlDocument document(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    xmlNode* root = xmlNewDocNode(document.get(), nullptr, BAD_CAST "daxo_vemrakit", nullptr);
    xmlDocSetRootElement(document.get(), root);
    addChildren(document.get(), root, random, 4);
    return document;
}

// Every element path up to three segments over the names, and a few that name nothing.
std::vector<std::string> candidatePaths() {
    std::vector<std::string> paths{"/daxo_vemrakit/", "/daxo_vemrakit/A//B", "/daxo_vemrakit/A.B",
                                   "/daxo_vemrakit/Paper size"};
    // One empty prefix starts the first round, which gives "/A" and its like. Three rounds add 5 +
    // 25 + 125 = 155 paths to the four above.
    std::vector<std::string> level{""};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<std::string> next;
        for (const std::string& prefix : level) {
            for (const char* name : names) {
                next.push_back(prefix + "/" + name);
                paths.push_back("/daxo_vemrakit" + next.back());
            }
        }
        // Only the newest paths are extended in the next round, so no path is built twice.
        level = next;
    }
    return paths;
}

void expectSameAsWalk(CachedDocument& cached, const std::string& context) {
    for (const std::string& path : candidatePaths()) {
        // Twice: the first lookup of a document walks, later ones use the index.
        for (int round = 0; round < 2; ++round) {
            // Compares node addresses, not names or contents, because among repeated names an
            // equal-looking element can still be the wrong one. A failure leaves this function
            // only; the calling test goes on.
            ASSERT_EQ(cached.findElement(path), findElement(cached.document().get(), path))
                << context << ", path " << path << ", round " << round;
        }
    }
}

}  // namespace

TEST(ElementIndex, GivesWhatTheWalkGivesOnDocumentsWithRepeatedNames) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // The path need not exist, since the document is built in memory and handed over by
        // replace.
        CachedDocument cached("/nonexistent/Personal.xml");
        cached.replace(randomDocument(seed), FileStamp{});
        expectSameAsWalk(cached, "seed " + std::to_string(seed));
    }
}

TEST(ElementIndex, StaysTrueWhenElementsAreCreatedAndRemoved) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        CachedDocument cached("/nonexistent/Personal.xml");
        cached.replace(randomDocument(seed), FileStamp{});
        // Looks everything up before the first change, so that there is an index in use that a
        // change could make stale.
        expectSameAsWalk(cached, "before changes");
        std::mt19937 random(seed);
        const std::vector<std::string> paths = candidatePaths();
        for (int change = 0; change < 30; ++change) {
            const std::string& path = paths[random() % paths.size()];
            xmlNode* element = cached.findElement(path);
            // Half of the changes as a write makes them: the index told of the element it loses
            // and climbing through the index to create; the others forget the whole index.
            const bool throughIndex = change % 2 == 0;
            // The parent of the root is the document, not an element, so this check keeps the
            // root, without which no path could be reached. Other elements found are removed about
            // half the time.
            if (element != nullptr && element->parent->type == XML_ELEMENT_NODE &&
                random() % 2 == 0) {
                if (throughIndex) {
                    // Called while the element is still linked and alive; after xmlFreeNode its
                    // pointer could not be followed.
                    cached.removing(element);
                } else {
                    cached.removed();
                }
                // xmlFreeNode does not unlink, so without this step the tree would point at freed
                // memory. It also frees all descendants, so lookups of paths below the element
                // must change too.
                xmlUnlinkNode(element);
                xmlFreeNode(element);
            } else if (element == nullptr && path.find("//") == std::string::npos &&
                       path.find('.') == std::string::npos && path.back() != '/') {
                xmlNode* first = nullptr;
                // substr(15) cuts off "/daxo_vemrakit/", which is 1 + 13 + 1 characters, so
                // "/daxo_vemrakit/A/B" becomes "A/B". The condition above leaves out paths with an
                // empty segment or a dot.
                xmlNode* created =
                    throughIndex
                        ? createElement(
                              cached.document().get(), path, path.substr(15),
                              [&cached](const std::string& normalised) {
                                  return cached.findNormalisedElement(normalised);
                              },
                              &first)
                        : createElement(cached.document().get(), path, path.substr(15), &first);
                // Needed for both ways of creating, because paths that gave null before must now
                // give the new elements.
                cached.created(first, created);
            }
            // Compares every candidate path, not just the changed one: removing an element also
            // affects the paths below it and may bring a later one of the same name to light.
            expectSameAsWalk(cached, "seed " + std::to_string(seed) + " after change " +
                                         std::to_string(change) + " at " + path);
        }
    }
}

namespace {

// Named value elements among plain ones: names repeat, some lack the "name" attribute, a
// child named like the root element ends the visit, and text sits between elements.
void addNamedValueChildren(xmlDoc* document, xmlNode* parent, std::mt19937& random, int depth) {
    // "B" is also the name of plain elements, so a key path such as "A/B" can fit both kinds. The
    // space, dot and brackets are characters that the plain elements made here do not have.
    const char* const leaves[] = {"Paper size", "x", "B", "a.b(*)"};
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
        // Of five equal draws, two give a named value element, one gives text or an element named
        // like the root, and two give a plain element that may have children.
        switch (random() % 5) {
            case 0:
            case 1: {
                xmlNode* named =
                    xmlNewDocNode(document, nullptr, BAD_CAST "twoValuesNode", nullptr);
                if (random() % 5 != 0) {
                    xmlNewProp(named, BAD_CAST "name", BAD_CAST leaves[random() % 4]);
                }
                // xmlNewProp copies the value, so the temporary string may end with the statement.
                xmlNewProp(named, BAD_CAST "value", BAD_CAST std::to_string(i).c_str());
                xmlAddChild(parent, named);
                break;
            }
            case 2:
                if (random() % 3 == 0) {
                    xmlAddChild(parent, xmlNewDocNode(document, nullptr, BAD_CAST "daxo_vemrakit",
                                                      nullptr));
                } else {
                    xmlAddChild(parent, xmlNewDocText(document, BAD_CAST "text"));
                }
                break;
            default: {
                xmlNode* child =
                    xmlNewDocNode(document, nullptr, BAD_CAST names[random() % 3], nullptr);
                xmlAddChild(parent, child);
                // Tested after the child is added, so a call with depth 0 still fills one level.
                // Starting from 3 gives up to four levels below the root.
                if (depth > 0) {
                    addNamedValueChildren(document, child, random, depth - 1);
                }
            }
        }
    }
}

XmlDocument randomNamedValueDocument(unsigned seed) {
    std::mt19937 random(seed);
    XmlDocument document(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    xmlNode* root = xmlNewDocNode(document.get(), nullptr, BAD_CAST "daxo_vemrakit", nullptr);
    xmlDocSetRootElement(document.get(), root);
    addNamedValueChildren(document.get(), root, random, 3);
    return document;
}

std::vector<std::string> namedValueKeyPaths() {
    // Unlike candidatePaths, these leave out the root element. The first nine are irregular cases:
    // no parent, empty segments, backslashes, or a dot in the parent or leaf.
    std::vector<std::string> paths{"Paper size", "A/",       "A//x",  "A\\B", "A/B\\Paper size",
                                   "/x",         "A/a.b(*)", "A.B/x", "A/B/"};
    // Six parents with five leaves add 30 key paths. No generated element is named "missing", so
    // on a fresh document those show that the index and the walk agree on a miss.
    for (const char* parent : {"A", "B", "A/B", "A/C", "B/A/A", "Paper size"}) {
        for (const char* leaf : {"Paper size", "x", "B", "a.b(*)", "missing"}) {
            paths.push_back(std::string(parent) + "/" + leaf);
        }
    }
    return paths;
}

void expectNamedValuesAsWalk(CachedDocument& cached, const std::string& context) {
    for (const std::string& keyPath : namedValueKeyPaths()) {
        // Two rounds, as in expectSameAsWalk, so that a repeated lookup is compared as well.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(cached.findNamedValueElement(keyPath),
                      findNamedValueElement(cached.document().get(), keyPath))
                << context << ", key path " << keyPath << ", round " << round;
        }
    }
}

}  // namespace

TEST(ElementIndex, NamedValueElementsAreTheOnesTheWalkFinds) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        CachedDocument cached("/nonexistent/Personal.xml");
        cached.replace(randomNamedValueDocument(seed), FileStamp{});
        expectNamedValuesAsWalk(cached, "seed " + std::to_string(seed));
        // Plain paths are checked on the same cached document, where named values, text and
        // elements named like the root now sit between the plain elements.
        expectSameAsWalk(cached, "seed " + std::to_string(seed));
    }
}

TEST(ElementIndex, NamedValueElementsStayTrueWhenElementsAreCreatedAndRemoved) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        CachedDocument cached("/nonexistent/Personal.xml");
        cached.replace(randomNamedValueDocument(seed), FileStamp{});
        expectNamedValuesAsWalk(cached, "before changes");
        std::mt19937 random(seed);
        const std::vector<std::string> keyPaths = namedValueKeyPaths();
        for (int change = 0; change < 30; ++change) {
            const std::string& keyPath = keyPaths[random() % keyPaths.size()];
            xmlNode* named = cached.findNamedValueElement(keyPath);
            if (named != nullptr) {
                // The element a named value stood for is removed: the next one takes its place.
                if (change % 2 == 0) {
                    // As in the test for plain elements, the cache is told before the node is
                    // freed, by turns of this one element or of a removal in general.
                    cached.removing(named);
                } else {
                    cached.removed();
                }
                xmlUnlinkNode(named);
                xmlFreeNode(named);
            } else {
                // A plain element of the key path appears, as a write creates it.
                const std::string path = "/daxo_vemrakit/" + keyPath;
                // Creates only what is absent as a plain element and has an ordinary path.
                // "A/Paper size" passes; "A/a.b(*)" and "A\B" do not, nor does "/x", which becomes
                // "/daxo_vemrakit//x".
                if (findElement(cached.document().get(), path) == nullptr &&
                    path.find_first_of(".(*\\") == std::string::npos &&
                    path.find("//") == std::string::npos && path.back() != '/') {
                    xmlNode* first = nullptr;
                    // keyPath is already the part below the root, which the other test gets with
                    // substr(15).
                    xmlNode* created =
                        createElement(cached.document().get(), path, keyPath, &first);
                    cached.created(first, created);
                }
            }
            // Both kinds of lookup are compared after each change, since removing a named value or
            // adding a plain element must leave the other kind correct too.
            expectNamedValuesAsWalk(cached, "seed " + std::to_string(seed) + " after change " +
                                                std::to_string(change) + " at " + keyPath);
            expectSameAsWalk(
                cached, "seed " + std::to_string(seed) + " after change " + std::to_string(change));
        }
    }
}
