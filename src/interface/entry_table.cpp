// The library's two exported symbols.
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

// The first thirteen slots are those of the first table, the same functions in the same order.
extern "C" __attribute__((visibility("default")))
const VemraConfigModuleV2 Vemra_Config_Module_V2 = {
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
    EntryPoints::openSection,
    EntryPoints::applyChanges,
    EntryPoints::openWatch,
    EntryPoints::watchDescriptor,
    EntryPoints::nextChange,
    EntryPoints::freeChange,
    EntryPoints::closeWatch,
    EntryPoints::createWithContext,
    EntryPoints::statusName,
    EntryPoints::version,
    EntryPoints::readValue,
    EntryPoints::freeReading,
    EntryPoints::sectionFileName,
    EntryPoints::createSectionFile,
    EntryPoints::createWithOptions,
    EntryPoints::keyFile,
};
