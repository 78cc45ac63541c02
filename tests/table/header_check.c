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
    /* The record gets a type and a zero first, because freeValue below is called whatever status
       getValue returned. */
    value.type = Any;
    value.integer = 0;
    status = table->getValue(module, &key, &value);
    table->freeValue(module, &value);
    table->destroy(module);
    return status;
}

/* The context is the address of the ConfigStatus passed to createWithContext. A later report
   overwrites an earlier one, and that variable has to live until the module is destroyed. */
static void collect(void* context, ConfigStatus status, const char* message) {
    (void)message;
    *(ConfigStatus*)context = status;
}

static ConfigStatus useSecondTable(const VemraConfigModuleV2* table) {
    ConfigModuleHandle module = 0;
    ConfigStatus reported = CFG_OK;
    ConfigChange changes[2] = {
        {{0, "Printing/Margins/Top", 0, 0, 0, 0}, {Integer, {20}}, CFG_CHANGE_SET},
        {{0, "Printing/Duplex", 0, 0, 0, 0}, {0, {0}}, CFG_CHANGE_DELETE}};
    ConfigKey key = {0, "Printing", 0, 0, 0, 0};
    ConfigWatchHandle watch = 0;
    ConfigKeyChange change;
    ConfigIteratorHandle iterator = 0;
    int descriptor = -1;
    ConfigStatus status = table->createWithContext("", collect, &reported, &module);
    if (status != CFG_OK) {
        return status;
    }
    /* The count is computed from the array, here 2, so it follows when a change is added. */
    status = table->applyChanges(module, changes, sizeof changes / sizeof changes[0]);
    if (table->openSection(module, 0, &iterator) == CFG_OK) {
        table->closeChildren(iterator);
    }
    if (table->openWatch(module, &key, &watch) == CFG_OK) {
        table->watchDescriptor(watch, &descriptor);
        /* Each change is released before the next call fills the same record again, and the first
           status other than CFG_OK ends the loop. */
        while (table->nextChange(watch, &change) == CFG_OK) {
            table->freeChange(watch, &change);
        }
        table->closeWatch(watch);
    }
    table->destroy(module);
    /* Uses the results of statusName and version, so that both entries are really called. If
       either looks wrong, the status last given to collect is returned instead. */
    return table->statusName(status)[0] == 'C' && table->version()[0] != '\0' ? status : reported;
}

ConfigStatus vemraHeaderCheck(void) {
    return useTable(&Vemra_Config_Module_V1);
}
ConfigStatus vemraHeaderCheckV2(void) {
    return useSecondTable(&Vemra_Config_Module_V2);
}
