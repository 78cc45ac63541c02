// The one write routine: every change of setValue, deleteKey and applyChanges is made by a
// DocumentEdit of its file's cached document (document_edit.cpp).
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "config/cached_document.h"
#include "config/element_index.h"
#include "config/write_mode.h"
#include "vemra_config.h"

// The value text that setValue stores for `value` at `key`, or none for NoValue. Refuses, as
// setValue does and before any file is touched, a type that is not Integer, Text or NoValue
// (DAXO::ArgumentException), a missing text and a text the file could not hold; a failed
// conversion throws std::runtime_error.
std::optional<std::string> storedValueText(const ConfigKey& key, const ConfigValue& value);

// Changes to the cached document of one file, made under the file's exclusive lock once the
// document is current with the file. Elements are found and filed through the document's
// index, so each change costs a lookup, never a walk of the document. The changes go to the
// cached document itself, or to a whole copy of it while iterators hold it (they walk the
// document they were opened on); the copy takes the cached document's place at finish().
//
// Until saved() is called, the cached document may hold changes the file does not: an edit
// that changed anything and ends otherwise (a refused change, a failed save, anything thrown)
// drops the cached document, so that the next operation parses the file again instead of
// serving or saving them.
class DocumentEdit {
  public:
    // `cached` must hold a document and outlive the edit.
    explicit DocumentEdit(CachedDocument& cached, WriteMode mode = WriteMode::asSpecified);
    DocumentEdit(const DocumentEdit&) = delete;
    DocumentEdit& operator=(const DocumentEdit&) = delete;
    ~DocumentEdit();

    // setValue's change: creates the key's missing elements, each the last child of the one
    // above it, and sets the "value" attribute to `text` (none for NoValue: elements only).
    // Refuses with DAXO::ArgumentException what the file could not hold as written, with
    // setValue's texts: "Illegal key path: '<path>'" for a segment that is no element name the
    // parser reads back (see createElement) or whose prefix a namespace binds where it would
    // stand (the element would be read back in that namespace, where no key finds it), "Value
    // cannot be stored at '<path>'" for a value the saved file could not be read back with;
    // "Illegal key path: '<path>': the file holds as many distinct names as a configuration
    // file may" for a new name past the bound a read puts on them (document_parse.h).
    //
    // WriteMode::asRead: a key whose setting element is missing and whose named value element
    // (see findNamedValueElement) exists gets its value there; a missing key whose last
    // segment is no storable element name as written (it holds a space, ".", "*" or "(", or is
    // no XML name) and that has a parent path gets a new named value element, the last of its
    // parent's children that the named value lookup visits, its "name" the segment as written.
    void set(const ConfigKey& key, const std::optional<std::string>& text);
    // deleteKey's change: removes the key's element and everything below it, if any.
    // WriteMode::asRead: every element a read of the key could find, one after the other (its
    // namesakes too), and every named value element of the key.
    void remove(const ConfigKey& key);

    // True when set() or remove() changed the document.
    bool changed() const { return changed_; }
    // The document as changed, to be saved; makes the changed copy, if any, the cached
    // document (the stamp stays the file's until the save).
    const XmlDocument& finish();
    // The finished document was saved: the cache keeps it.
    void saved() { saved_ = true; }

  private:
    void setWithinLimits(const ConfigKey& key, const std::optional<std::string>& text);
    xmlNode* find(const std::string& elementPath);
    xmlNode* findNamedValue(const std::string& keyPath);
    // Creates the named value element of `key` (see set()); false, creating nothing, when the
    // key has no parent path that could hold one.
    bool createNamedValue(const ConfigKey& key, const std::optional<std::string>& text);
    // Creates the missing elements of `elementPath` down to its last, which it gives, each the
    // last child of the one above it, and files them in the index; refuses as set() does a
    // segment that is no element name or that lands in a namespace.
    xmlNode* createMissing(const std::string& elementPath, const ConfigKey& key);
    // True when the last segment of the key path is no element name a write can create.
    static bool needsNamedValue(const ConfigKey& key);
    // Makes the edit work on a whole copy from here on.
    void moveToCopy();
    void created(const xmlNode* first, const xmlNode* last);
    void removing(const xmlNode* element);

    CachedDocument* cached_;
    WriteMode mode_;
    XmlDocument document_;
    bool onCopy_ = false;
    // The copy's own index; the cached document's serves otherwise.
    ElementIndex copyIndex_;
    bool changed_ = false;
    bool saved_ = false;
};
