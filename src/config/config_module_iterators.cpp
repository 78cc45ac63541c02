// ConfigModule: the iterators and the watch a host opens over a key (over a section:
// config_module_section.cpp).
#include <memory>
#include <string>
#include <utility>

#include "config/change_watch.h"
#include "config/child_iterator.h"
#include "config/xml_document.h"
#include "config/config_module.h"
#include "config/key_path.h"
#include "config/store_origin.h"

std::unique_ptr<ChildIterator> ConfigModule::openChildren(const ConfigKey& key) {
    requireKeyPath(key, OriginLine::openChildren);
    CachedDocument& cached =
        documentToRead(key, configFileOf(key), ReadLocking::whenParsing, OriginLine::openChildren);
    // Held before the lookup and then handed to the iterator, since `element` points into this
    // document's tree and must not outlive it.
    XmlDocument document = cached.document();
    // Only the element path counts here: a key stored as a named value element, which getValue
    // would still find, ends in the not-found exception.
    xmlNode* element = cached.findElement(elementPath(key));
    if (element == nullptr) {
        throw DAXO::NotFoundException(storeOrigin(OriginLine::keyDoesNotExist),
                                      std::string("Key does not exist: ") + key.path);
    }
    return std::make_unique<ChildIterator>(std::move(document), element, reportFunction());
}

// Neither chooses a file nor looks the key up, so a key that does not exist yet raises no
// not-found exception here, unlike in openChildren.
std::unique_ptr<ChangeWatch> ConfigModule::openWatch(const ConfigKey& key) {
    return std::make_unique<ChangeWatch>(directory_, key.section, key.path, reportFunction_);
}
