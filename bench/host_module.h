// The library as a host uses it: loaded with dlopen, called through its entry table.
#pragma once

#include <string>

#include "vemra_config.h"

namespace vemra_bench {

// The entry table of the library under measurement; loaded once per process. Ends the
// process when the library cannot be loaded.
const VemraConfigModuleV1& configTable();
// The second entry table of the same library.
const VemraConfigModuleV2& configTableV2();

// A module over one directory, destroyed with the object.
class HostModule {
  public:
    // Made with createWithOptions and `options` where they are not 0. Throws
    // std::runtime_error when create fails.
    explicit HostModule(const std::string& directory, uint32_t options = 0);
    HostModule(const HostModule&) = delete;
    HostModule& operator=(const HostModule&) = delete;
    ~HostModule();

    ConfigModuleHandle handle() const { return handle_; }

  private:
    ConfigModuleHandle handle_ = nullptr;
};

// A key record of the personal section asking for `valueType`; `path` must outlive it.
ConfigKey keyRecord(const std::string& path, ValueType valueType);

// getValue of an integer: the number, or INT32_MIN when the call failed or gave no integer.
int32_t readInteger(ConfigModuleHandle module, const ConfigKey& key);
// readInteger twice, giving the second result. The first read parses the file and the
// second lets the module build what it keeps for repeated reads, so the timed reads that
// follow see the module as a long-running host does.
int32_t settledInteger(ConfigModuleHandle module, const ConfigKey& key);
// getValue of a text, released again: its length, or -1 when the call failed.
long readTextLength(ConfigModuleHandle module, const ConfigKey& key);
// getValue of a text as a string, for checking a result.
std::string readText(ConfigModuleHandle module, const ConfigKey& key);
// readText twice, giving the second result; see settledInteger.
std::string settledText(ConfigModuleHandle module, const ConfigKey& key);
// setValue of an integer.
ConfigStatus writeInteger(ConfigModuleHandle module, const ConfigKey& key, int32_t number);

}  // namespace vemra_bench
