// The object behind an iterator handle: a walk over the children of one element.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/xml_document.h"
#include "config/error_report.h"
#include "vemra_config.h"

// A child as a walk reports it.
struct ChildEntry {
    // 0 or 1, the section of the child's file by its name; 2 when the name is of neither.
    uint32_t section = 0;
    // The child's key path, in the host's code page.
    std::string path;
    // The child's text content (UTF-8), when it has text.
    std::optional<std::string> content;
    // The child has neither a value nor text.
    bool empty = false;
};

class ChildIterator {
  public:
    // A walk over the children of `parent` (null: a walk that is at its end from the start),
    // an element of `document`. The iterator holds the document, so that its nodes stay valid
    // while the module's cache moves on to a newer parse or a changed copy. `report` is the
    // error-report function of the module whose key made the iterator; the iterator keeps
    // the function rather than the module, so that nothing it does can touch a module
    // destroyed before it.
    ChildIterator(XmlDocument document, xmlNode* parent, ErrorReport report);

    // Moves to the next child and describes it; none at the end. A failure while the child is
    // described leaves the iterator past it.
    std::optional<ChildEntry> nextChild();
    // True when the child last reported has a child node that is not text (entity references
    // count as text) and not an element in a namespace. A character data section counts,
    // although a walk passes over it: it has no name to report.
    bool currentHasChildren() const;
    // A new iterator over the children of the child last reported, owned by the caller.
    std::unique_ptr<ChildIterator> openCurrentChildren() const;

    const ErrorReport& reportFunction() const { return reportFunction_; }

  private:
    // The node after `node` that is reported, skipping text, entity references, character
    // data sections and elements in a namespace; null at the end.
    xmlNode* reportedAfter(xmlNode* node) const;

    XmlDocument document_;
    xmlNode* current_ = nullptr;  // the child last reported; null before the first
    xmlNode* parent_;
    ErrorReport reportFunction_;
};
