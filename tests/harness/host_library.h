// The entry table of the built library, loaded as a host loads it (dlopen, dlsym), and
// small conveniences for calling it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemra_config.h"

namespace vemra_test {

// The options every module of the tests is made with: CFG_OPTION_TRUSTED_WRITERS when the
// environment variable VEMRA_TEST_MODULE_OPTIONS is "trusted" (the tests of locking and
// freshness run once so), else none.
uint32_t moduleOptions();

// Where moduleOptions() makes modules trust their directory's writers: waits until a change
// that moved no counter of the generation page (a hand edit, another program) must be seen by
// a module's next read, the 20 ms of CFG_OPTION_TRUSTED_WRITERS plus two ticks of the coarse
// clock; a bound the library promises, so the wait holds however slow the machine. Returns at
// once otherwise, where such a change is seen at once.
void awaitChangesByOtherPrograms();

// The table of the library built beside the tests; loaded once per process. With
// moduleOptions(), its create makes modules with them (through createWithOptions).
const VemraConfigModuleV1& table();
// The second table of the same library.
const VemraConfigModuleV2& tableV2();

// Collects the texts passed to the error-report function. Set `reports` as the report
// function of create; clear() between cases.
struct ReportLog {
    static void report(const char* message);
    static std::vector<std::string>& messages();
    static void clear() { messages().clear(); }
};

// Collects the calls of a report function with a context (createWithContext): pass a
// ContextReportLog as the context and ContextReportLog::report as the function.
struct ContextReportLog {
    struct Call {
        void* context;
        ConfigStatus status;
        std::string message;
    };
    static void report(void* context, ConfigStatus status, const char* message);
    std::vector<Call> calls;
};

// The options of a module made by createWithOptions (CFG_OPTION_ flags).
struct ModuleOptions {
    uint32_t flags = 0;
};

// A module over `directory`, destroyed at the end of the scope. Fails the test when create
// does not give CFG_OK.
class Module {
  public:
    explicit Module(const std::string& directory, ErrorReportFunction report = ReportLog::report);
    // Made by createWithOptions with `options` (and moduleOptions()), reporting nothing.
    Module(const std::string& directory, ModuleOptions options);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    ConfigModuleHandle handle() const { return handle_; }
    // Destroys the module now; the destructor then does nothing.
    ConfigStatus destroy();

    ConfigStatus setInteger(const std::string& path, int value, unsigned section = 0);
    ConfigStatus setText(const std::string& path, const std::string& value, unsigned section = 0);
    ConfigStatus deleteKey(const std::string& path, unsigned section = 0);
    // getValue with valueType Integer and no usable default: the number, or `fallback` when
    // the call failed or gave no integer.
    int getInteger(const std::string& path, int fallback = -999999, unsigned section = 0);
    // getValue with valueType Text: the text, or `fallback`.
    std::string getText(const std::string& path, const std::string& fallback = "<none>",
                        unsigned section = 0);
    // queryKey flags, or -1 when the call failed.
    int query(const std::string& path, unsigned section = 0);

  private:
    ConfigModuleHandle handle_ = nullptr;
};

// A key record for `path` with everything else zero.
ConfigKey makeKey(const char* path, unsigned section = 0, int valueType = Any);

}  // namespace vemra_test
