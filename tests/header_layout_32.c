/* Compiled for a 32-bit target: the records have the layout of the original interface. */
#include <stddef.h>

#include "vemra_config.h"

/* Nothing here runs: a record whose size or member offset drifts from these numbers stops the
   build. The pointer-size check comes first because the other byte counts assume four-byte
   pointers. */
_Static_assert(sizeof(void*) == 4, "a 32-bit target");
_Static_assert(sizeof(ConfigKey) == 24, "ConfigKey is 24 bytes");
_Static_assert(offsetof(ConfigKey, section) == 0, "section");
_Static_assert(offsetof(ConfigKey, path) == 4, "path");
_Static_assert(offsetof(ConfigKey, defaultText) == 8, "defaultText");
_Static_assert(offsetof(ConfigKey, defaultInteger) == 12, "defaultInteger");
_Static_assert(offsetof(ConfigKey, contentText) == 16, "contentText");
_Static_assert(offsetof(ConfigKey, valueType) == 20, "valueType");
_Static_assert(sizeof(ConfigValue) == 8, "ConfigValue is 8 bytes");
_Static_assert(offsetof(ConfigValue, type) == 0, "type");
/* integer and text both start at offset 4, so they share storage and a value holds one of them at
   a time. */
_Static_assert(offsetof(ConfigValue, integer) == 4, "integer");
_Static_assert(offsetof(ConfigValue, text) == 4, "text");
_Static_assert(sizeof(VemraConfigModuleV1) == 13 * 4, "thirteen entries");
_Static_assert(offsetof(VemraConfigModuleV1, closeChildren) == 12 * 4, "slot 12");
