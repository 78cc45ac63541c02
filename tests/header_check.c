/* Compiled as strict C11: the public header must be usable from C. */
#include "vemra_config.h"

static ConfigStatus useTable(const VemraConfigModuleV1* table) {
    ConfigModuleHandle module = 0;
    ConfigKey key = {0, "Printing/Margins/Top", 0, 0, 0, Integer};
    ConfigValue value;
    ConfigStatus status = table->create("", 0, &module);
    if (status != CFG_OK) {
        return status;
    }
    value.type = Any;
    value.integer = 0;
    status = table->getValue(module, &key, &value);
    table->freeValue(module, &value);
    table->destroy(module);
    return status;
}

ConfigStatus vemraHeaderCheck(void) { return useTable(&Vemra_Config_Module_V1); }
