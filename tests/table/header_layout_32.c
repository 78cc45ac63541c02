/* Compiled for a 32-bit target: the records have the layout of the original interface. */
#include <stddef.h>

#include "vemra_config.h"

/* The numbers below hold only for four-byte pointers, so a build for another target stops here
   with a clear reason. */
_Static_assert(sizeof(void*) == 4, "a 32-bit target");
/* Six fields of four bytes each, 6 * 4 = 24, which leaves no room for padding. */
_Static_assert(sizeof(ConfigKey) == 24, "ConfigKey is 24 bytes");
_Static_assert(offsetof(ConfigKey, section) == 0, "section");
_Static_assert(offsetof(ConfigKey, path) == 4, "path");
_Static_assert(offsetof(ConfigKey, defaultText) == 8, "defaultText");
_Static_assert(offsetof(ConfigKey, defaultInteger) == 12, "defaultInteger");
_Static_assert(offsetof(ConfigKey, contentText) == 16, "contentText");
_Static_assert(offsetof(ConfigKey, valueType) == 20, "valueType");
_Static_assert(sizeof(ConfigValue) == 8, "ConfigValue is 8 bytes");
_Static_assert(offsetof(ConfigValue, type) == 0, "type");
/* The integer and the text share offset 4, so only one of them is meaningful at a time and the
   type at offset 0 tells which. */
_Static_assert(offsetof(ConfigValue, integer) == 4, "integer");
_Static_assert(offsetof(ConfigValue, text) == 4, "text");
_Static_assert(sizeof(VemraConfigModuleV1) == 13 * 4, "thirteen entries");
/* Slot n lies at n * 4. With thirteen entries the last is slot 12, at byte 48 of 52, so nothing
   can follow closeChildren unnoticed. */
_Static_assert(offsetof(VemraConfigModuleV1, closeChildren) == 12 * 4, "slot 12");

/* The second table and its records. */
_Static_assert(sizeof(ConfigChange) == 24 + 8 + 4, "ConfigChange is 36 bytes");
_Static_assert(offsetof(ConfigChange, key) == 0, "change key");
/* The value starts where the 24-byte key ends, and the operation follows at 24 + 8 = 32. */
_Static_assert(offsetof(ConfigChange, value) == 24, "change value");
_Static_assert(offsetof(ConfigChange, operation) == 32, "change operation");
_Static_assert(sizeof(ConfigKeyChange) == 20, "ConfigKeyChange is 20 bytes");
_Static_assert(offsetof(ConfigKeyChange, section) == 0, "key change section");
_Static_assert(offsetof(ConfigKeyChange, path) == 4, "key change path");
_Static_assert(offsetof(ConfigKeyChange, text) == 8, "key change text");
_Static_assert(offsetof(ConfigKeyChange, change) == 12, "key change change");
_Static_assert(offsetof(ConfigKeyChange, valueType) == 16, "key change valueType");
_Static_assert(sizeof(VemraConfigModuleV2) == 29 * 4, "twenty-nine entries");
_Static_assert(sizeof(ConfigValueReading) == 16, "ConfigValueReading is 16 bytes");
_Static_assert(offsetof(ConfigValueReading, text) == 12, "the reading's text follows three integers");
/* closeChildren has the same slot as in the first table, and the entries checked next continue
   from 13. */
_Static_assert(offsetof(VemraConfigModuleV2, closeChildren) == 12 * 4, "V2 slot 12");
_Static_assert(offsetof(VemraConfigModuleV2, openSection) == 13 * 4, "slot 13");
_Static_assert(offsetof(VemraConfigModuleV2, applyChanges) == 14 * 4, "slot 14");
_Static_assert(offsetof(VemraConfigModuleV2, openWatch) == 15 * 4, "slot 15");
_Static_assert(offsetof(VemraConfigModuleV2, watchDescriptor) == 16 * 4, "slot 16");
_Static_assert(offsetof(VemraConfigModuleV2, nextChange) == 17 * 4, "slot 17");
_Static_assert(offsetof(VemraConfigModuleV2, freeChange) == 18 * 4, "slot 18");
_Static_assert(offsetof(VemraConfigModuleV2, closeWatch) == 19 * 4, "slot 19");
_Static_assert(offsetof(VemraConfigModuleV2, createWithContext) == 20 * 4, "slot 20");
_Static_assert(offsetof(VemraConfigModuleV2, statusName) == 21 * 4, "slot 21");
_Static_assert(offsetof(VemraConfigModuleV2, version) == 22 * 4, "slot 22");
/* This is the last slot, at byte 112 of 116. Slots 23 to 27 have no check of their own, but an
   entry added or removed among them would move this one. */
_Static_assert(offsetof(VemraConfigModuleV2, keyFile) == 28 * 4, "slot 28");
