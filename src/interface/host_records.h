// The one owner of the records the host receives: every text, value, child entry, change and
// reading the entries hand out is made here, from what the module gives as C++ values, and
// released here by the table's free functions. Also reads the host's batch of changes into the
// module's change records.
//
// Each give* function makes every allocation first and writes its record only once nothing
// can fail any more: on std::bad_alloc the record is as it was and nothing is held.
#pragma once

#include <string_view>
#include <vector>

#include "config/batch_change.h"
#include "config/change_watch.h"
#include "config/child_iterator.h"
#include "config/key_value.h"
#include "config/stored_value.h"
#include "vemra_config.h"

namespace HostRecords {

// getValue's result: `value` into `out`. A text is a new array, released by releaseValue.
void giveValue(const KeyValue& value, ConfigValue& out);
// freeValue: releases the text of a Text value; leaves any other value alone.
void releaseValue(ConfigValue& value);

// nextChild's entry: section and path always, contentText where the child has text (a new C
// allocation the host releases with free()), valueType NoValue where it has neither value
// nor text; the other fields stay as they were. The path is a new C allocation, released by
// releaseEntry.
void giveEntry(const ChildEntry& child, ConfigKey& entry);
// freeEntry: releases the path of an entry filled by giveEntry.
void releaseEntry(ConfigKey& entry);

// nextChange's record: path and text (none when `change` holds none) new C allocations,
// released by releaseChange.
void giveChange(const KeyChange& change, ConfigKeyChange& out);
// freeChange: releases the path and the text of a change filled by giveChange.
void releaseChange(ConfigKeyChange& change);

// readValue's record: the text a new C allocation for a key with a value, released by
// releaseReading.
void giveReading(const StoredValue& stored, ConfigValueReading& reading);
// freeReading: releases the text of a reading filled by giveReading.
void releaseReading(ConfigValueReading& reading);

// keyFile's path: a new C allocation the host releases with free().
char* givePath(std::string_view path);

// The host's `count` changes as the module's change records, in their order; they point into
// `changes`, which must stay for as long as they are used. An operation other than
// CFG_CHANGE_SET and CFG_CHANGE_DELETE becomes BatchChange::Operation::unknown, for the module
// to refuse where it stands in the batch. Throws std::bad_alloc.
std::vector<BatchChange> batchOf(const ConfigChange* changes, size_t count);

}  // namespace HostRecords
