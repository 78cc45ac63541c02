// The library's one exported symbol.
#include "interface/entry_points.h"
#include "vemra_config.h"

// Slots are never reordered; new entries are only ever appended.
extern "C" __attribute__((visibility("default")))
const VemraConfigModuleV1 Vemra_Config_Module_V1 = {
    EntryPoints::create,
    EntryPoints::destroy,
    EntryPoints::setValue,
    EntryPoints::deleteKey,
    EntryPoints::getValue,
    EntryPoints::freeValue,
    EntryPoints::queryKey,
    EntryPoints::openChildren,
    EntryPoints::nextChild,
    EntryPoints::currentHasChildren,
    EntryPoints::openCurrentChildren,
    EntryPoints::freeEntry,
    EntryPoints::closeChildren,
};
