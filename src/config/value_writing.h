// The parts of setValue that a batch of changes shares (value_writing.cpp).
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "vemra_config.h"

// The value text that setValue stores for `value` at `key`, or none for NoValue. Refuses, as
// setValue does and before any file is touched, a type that is not Integer, Text or NoValue
// (DAXO::ArgumentException), a missing text and a text the file could not hold; a failed
// conversion throws std::runtime_error.
std::optional<std::string> storedValueText(const ConfigKey& key, const ConfigValue& value);

// Makes setValue's change in `document`, which no cache or iterator holds: creates the key's
// missing elements and sets the "value" attribute to `text` (unless none). Refuses what setValue
// refuses, with its texts; the document may then hold part of the change. True when the
// document changed.
bool setValueInDocument(xmlDoc* document, const ConfigKey& key,
                        const std::optional<std::string>& text);
