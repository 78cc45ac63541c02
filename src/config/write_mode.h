// What a module's writes change.
#pragma once

// asSpecified: the setting element of the key path (spaces removed), created when missing, as
// the first table specifies. asRead: whatever a read of the key finds (its setting element,
// or else its named value element), a new key whose last segment no element name can hold as
// written becoming a named value element, and a removal taking away everything a read could
// find. See DocumentEdit (document_edit.h).
enum class WriteMode { asSpecified, asRead };
