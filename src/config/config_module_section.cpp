// The top level of a section: what a host lists before it knows any key.
#include <libxml/tree.h>

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/child_iterator.h"
#include "config/config_module.h"
#include "config/config_names.h"
#include "config/element_lookup.h"
#include "config/file_name.h"
#include "config/key_path.h"
#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "support/reader_writer_lock.h"

namespace {

struct XmlDocumentRelease {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// True when `name` is a configuration file of `section`, its own or a further one.
bool isFileOfSection(const std::string& name, uint32_t section) {
    const std::optional<ParsedFileName> parsed = parseConfigFileName(name);
    return parsed && parsed->section == section;
}

// A further file of a section: its name, its first key segment ("Personal.Printing.Margins.xml"
// gives "Printing"; empty for a name with an empty segment) and the key path it is named after
// ("Printing/Margins").
struct FurtherFile {
    std::string firstSegment;
    std::string name;
    std::string keyPath;
};

// A document holding only a root element, remembering `url` (the section's own file), so
// that its entries report the section as those of the file do.
XmlDocument newSectionDocument(const std::string& url) {
    std::unique_ptr<xmlDoc, XmlDocumentRelease> document(xmlNewDoc(BAD_CAST "1.0"));
    if (document == nullptr) {
        throw std::bad_alloc();
    }
    xmlNode* root =
        xmlNewDocNode(document.get(), nullptr, BAD_CAST ConfigNames::rootElement, nullptr);
    if (root == nullptr) {
        throw std::bad_alloc();
    }
    xmlDocSetRootElement(document.get(), root);
    document->URL = xmlStrdup(BAD_CAST url.c_str());
    if (document->URL == nullptr) {
        throw std::bad_alloc();
    }
    return XmlDocument(document.release(), XmlDocumentRelease());
}

// Adds a deep copy of `element` (or, when null, an empty element `name`) below the root of
// `section`.
void addTopLevelKey(xmlDoc* section, const xmlNode* element, const std::string& name) {
    xmlNode* copy = element != nullptr
                        ? xmlDocCopyNode(const_cast<xmlNode*>(element), section, 1)
                        : xmlNewDocNode(section, nullptr, BAD_CAST name.c_str(), nullptr);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    if (xmlAddChild(xmlDocGetRootElement(section), copy) == nullptr) {
        xmlFreeNode(copy);
        throw std::bad_alloc();
    }
}

// An element of a file of the walk's snapshot, and the document that holds it alive.
struct FoundElement {
    XmlDocument document;
    const xmlNode* element = nullptr;
};

}  // namespace

std::unique_ptr<ChildIterator> ConfigModule::openSection(uint32_t section) {
    const std::string sectionFile = sectionFileName(section);
    const auto ownEntry = index_.find(sectionFile);
    const bool ownFile = ownEntry != index_.end();
    // Reached directly: every key path, "" too, may choose another file.
    const StoredFile ownFileOf{pathInDirectory(sectionFile), ownFile ? &ownEntry->second : nullptr};
    const ConfigKey ownKey{section, "", nullptr, 0, nullptr, 0};
    // The further files of the section by their first key segment, in the order of their names.
    std::vector<FurtherFile> furtherFiles;
    for (const auto& entry : index_) {
        const std::string& name = entry.first;
        const std::optional<ParsedFileName> parsed = parseConfigFileName(name);
        if (!parsed || parsed->section != section || parsed->segments.empty()) {
            continue;
        }
        std::string keyPath = parsed->segments.front();
        for (size_t segment = 1; segment < parsed->segments.size(); ++segment) {
            keyPath += elementSeparator;
            keyPath += parsed->segments[segment];
        }
        furtherFiles.push_back({parsed->segments.front(), name, std::move(keyPath)});
    }
    if (!ownFile && furtherFiles.empty()) {
        throw DAXO::NotFoundException(storeOrigin(OriginLine::sectionWithoutFiles),
                                      "No configuration file for section " + sectionFile);
    }

    // The walk is one snapshot of the section: every file of it is locked (shared) before any
    // is read and stays locked until the listing is made, and each is read at most once. The
    // locks are taken in the order of the files' names, the order in which a batch takes its
    // exclusive locks, so that a walk and a batch never wait for each other in a circle.
    struct HeldFile {
        StoredFile file;
        std::optional<Pellux::Util::SharedFileLock> lock;
        CachedDocument* read = nullptr;
    };
    std::map<const CachedDocument*, HeldFile> held;
    for (auto& [name, cached] : index_) {
        if (isFileOfSection(name, section)) {
            HeldFile& file = held[&cached];
            file.file = StoredFile{cached.path(), &cached};
            takeLock(file.file, file.lock, OriginLine::openSectionLock);
        }
    }
    // The element of `elementPathOfKey` (the root element when empty) in `file`, which
    // `keyPath` names in messages; none when the index does not hold the file.
    auto findInFile = [&](const StoredFile& file, const char* keyPath,
                          const std::string& elementPathOfKey) -> FoundElement {
        if (file.cached == nullptr) {
            return {};
        }
        const auto entry = held.find(file.cached);
        if (entry == held.end()) {
            // Every file a key of the section chooses is one of the section's.
            throw std::logic_error("A file outside the section: " + file.path);
        }
        HeldFile& heldFile = entry->second;
        if (heldFile.read == nullptr) {
            heldFile.read =
                &store_.readUnderLock(file, keyPath, *heldFile.lock, OriginLine::openSectionLock);
        }
        CachedDocument& cached = *heldFile.read;
        FoundElement found{cached.document(), nullptr};
        found.element = elementPathOfKey.empty() ? xmlDocGetRootElement(found.document.get())
                                                 : cached.findElement(elementPathOfKey);
        return found;
    };

    // The keys in the order they are listed, each once: the top-level elements of the section's
    // own file, then the further files' first segments. An empty segment, or one that would end
    // the walk, names no key.
    std::vector<std::string> keys;
    std::set<std::string> listed;
    auto list = [&](const std::string& name) {
        if (!name.empty() && name != ConfigNames::rootElement && listed.insert(name).second) {
            keys.push_back(name);
        }
    };
    if (ownFile) {
        const FoundElement own = findInFile(ownFileOf, ownKey.path, {});
        const xmlNode* root = own.element;
        if (root != nullptr && isElementNamed(root, ConfigNames::rootElement)) {
            for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
                if (isElementNamed(child, ConfigNames::rootElement)) {
                    break;  // as for child iterators, it ends the walk
                }
                // Only elements are keys; a named value element directly below the root is
                // never read, and an element in a namespace is never found.
                if (child->type == XML_ELEMENT_NODE && child->ns == nullptr &&
                    !isElementNamed(child, ConfigNames::namedValueElement)) {
                    list(reinterpret_cast<const char*>(child->name));
                }
            }
        }
    }
    for (const auto& further : furtherFiles) {
        list(further.firstSegment);
    }

    XmlDocument listing = newSectionDocument(pathInDirectory(sectionFile));
    for (const std::string& name : keys) {
        // The element that the key reaches through the file choice. A key that reaches none
        // there (its own file holds deeper keys only) shows the element of the first further
        // file of its name that holds one, else the section file's, else an empty element.
        const ConfigKey key{section, name.c_str(), nullptr, 0, nullptr, 0};
        const std::string keyElementPath = elementPath(key);
        FoundElement found = findInFile(configFileOf(key), key.path, keyElementPath);
        for (auto further = furtherFiles.begin();
             found.element == nullptr && further != furtherFiles.end(); ++further) {
            if (further->firstSegment != name) {
                continue;
            }
            const ConfigKey fileKey{section, further->keyPath.c_str(), nullptr, 0, nullptr, 0};
            if (configFileName(fileKey) == further->name) {
                found = findInFile(configFileOf(fileKey), fileKey.path, keyElementPath);
            }
        }
        if (found.element == nullptr && configFileName(key) != sectionFile) {
            found = findInFile(ownFileOf, key.path, keyElementPath);
        }
        addTopLevelKey(listing.get(), found.element, name);
    }
    for (auto& [cached, file] : held) {
        file.lock->unlock();
    }
    xmlNode* root = xmlDocGetRootElement(listing.get());
    return std::make_unique<ChildIterator>(std::move(listing), root, reportFunction());
}
