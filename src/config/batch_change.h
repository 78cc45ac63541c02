// One change of a batch, as the module's applyChanges takes it.
#pragma once

#include "vemra_config.h"

struct BatchChange {
    enum class Operation {
        set,     // store `value` at `key`, as setValue
        remove,  // remove `key` and everything below it, as deleteKey
        unknown  // an operation the module does not know: refuses the batch where it stands
    };
    Operation operation;
    // The key's section and path, checked as setValue or deleteKey checks them; the caller's,
    // read during the call only.
    const ConfigKey* key;
    // Operation::set only: the value, checked as setValue checks it; the caller's too.
    const ConfigValue* value;
};
