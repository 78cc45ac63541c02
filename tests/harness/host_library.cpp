/*
 * Loads the library under test at run time and gives the tests its two entry tables, plus a Module
 * that owns one handle and wraps the common calls. Each table is copied once, on first use; when
 * the environment asks for module options, the copy's creation entries are replaced by functions
 * that add those options and call the library's own createWithOptions. Module goes through these
 * copies, so the same tests run with or without the options.
 */
#include "harness/host_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace vemra_test {

namespace {

void* lookUp(const char* name) {
    static void* library = [] {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. The
        // handle is never closed, so the tables and functions found through it stay valid until
        // the process ends.
        void* opened = dlopen(VEMRA_CONFIG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            std::abort();
        }
        return opened;
    }();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        ADD_FAILURE() << "dlsym: " << dlerror();
        std::abort();
    }
    return symbol;
}

// The library's own table, without replacements. The creation functions below must call through
// this one: through tableV2(), createWithMoreOptions would call itself without end.
const VemraConfigModuleV2& libraryTableV2() {
    static const auto* loaded =
        static_cast<const VemraConfigModuleV2*>(lookUp(VEMRA_CONFIG_TABLE_V2_SYMBOL));
    return *loaded;
}

// A V1 report function passed through createWithOptions's context.
void reportThroughContext(void* context, ConfigStatus, const char* message) {
    // The context is the V1 function itself, put there by createWithModuleOptions. A V1 report has
    // no place for the status, so it is dropped.
    reinterpret_cast<ErrorReportFunction>(context)(message);
}

ConfigStatus createWithModuleOptions(const char* directory, ErrorReportFunction report,
                                     ConfigModuleHandle* module) {
    return libraryTableV2().createWithOptions(
        directory, report != nullptr ? reportThroughContext : nullptr,
        reinterpret_cast<void*>(report), moduleOptions(), module);
}

ConfigStatus createWithContextAndModuleOptions(const char* directory, ContextReportFunction report,
                                               void* context, ConfigModuleHandle* module) {
    return libraryTableV2().createWithOptions(directory, report, context, moduleOptions(), module);
}

ConfigStatus createWithMoreOptions(const char* directory, ContextReportFunction report,
                                   void* context, uint32_t options, ConfigModuleHandle* module) {
    return libraryTableV2().createWithOptions(directory, report, context, options | moduleOptions(),
                                              module);
}

}  // namespace

uint32_t moduleOptions() {
    // Read once per process: a later change of the variable has no effect, and a value other than
    // exactly "trusted" gives no options.
    static const uint32_t options = [] {
        const char* chosen = std::getenv("VEMRA_TEST_MODULE_OPTIONS");
        return chosen != nullptr && std::string(chosen) == "trusted" ? CFG_OPTION_TRUSTED_WRITERS
                                                                     : 0u;
    }();
    return options;
}

void awaitChangesByOtherPrograms() {
    if ((moduleOptions() & CFG_OPTION_TRUSTED_WRITERS) == 0) {
        return;
    }
    timespec tick{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
    // 20 ms plus two ticks of the coarse clock, in nanoseconds: a tick of 4 ms gives 20,000,000 +
    // 2 * 4,000,000 = 28,000,000, which is 0 s and 28,000,000 ns below.
    const long wait = 20'000'000L + 2 * (tick.tv_sec * 1'000'000'000L + tick.tv_nsec);
    timespec remaining{wait / 1'000'000'000L, wait % 1'000'000'000L};
    // An interrupted sleep writes the time still to go into `remaining`, so the loop sleeps only
    // the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

const VemraConfigModuleV1& table() {
    static const VemraConfigModuleV1 loaded = [] {
        VemraConfigModuleV1 entries =
            *static_cast<const VemraConfigModuleV1*>(lookUp(VEMRA_CONFIG_TABLE_SYMBOL));
        if (moduleOptions() != 0) {
            entries.create = createWithModuleOptions;
        }
        return entries;
    }();
    return loaded;
}

const VemraConfigModuleV2& tableV2() {
    static const VemraConfigModuleV2 loaded = [] {
        VemraConfigModuleV2 entries = libraryTableV2();
        if (moduleOptions() != 0) {
            entries.createWithContext = createWithContextAndModuleOptions;
            entries.createWithOptions = createWithMoreOptions;
        }
        return entries;
    }();
    return loaded;
}

void ContextReportLog::report(void* context, ConfigStatus status, const char* message) {
    static_cast<ContextReportLog*>(context)->calls.push_back({context, status, message});
}

void ReportLog::report(const char* message) {
    messages().emplace_back(message);
}

std::vector<std::string>& ReportLog::messages() {
    // A V1 report carries no context, so all modules of the process share this one list, and it
    // keeps its messages from test to test until someone clears it.
    static std::vector<std::string> collected;
    return collected;
}

Module::Module(const std::string& directory, ErrorReportFunction report) {
    ConfigStatus status = table().create(directory.c_str(), report, &handle_);
    EXPECT_EQ(status, CFG_OK) << "create(" << directory << ")";
}

Module::Module(const std::string& directory, ModuleOptions options) {
    ConfigStatus status =
        tableV2().createWithOptions(directory.c_str(), nullptr, nullptr, options.flags, &handle_);
    EXPECT_EQ(status, CFG_OK) << "createWithOptions(" << directory << ")";
}

Module::~Module() {
    destroy();
}

ConfigStatus Module::destroy() {
    if (handle_ == nullptr) {
        return CFG_OK;
    }
    ConfigStatus status = table().destroy(handle_);
    // Cleared whatever the status, so that the destructor does not destroy the handle a second
    // time after an explicit call.
    handle_ = nullptr;
    return status;
}

ConfigKey makeKey(const char* path, unsigned section, int valueType) {
    ConfigKey key{};
    key.section = section;
    // Only the pointer is stored: the caller's string must outlive the key.
    key.path = path;
    key.valueType = valueType;
    return key;
}

ConfigStatus Module::setInteger(const std::string& path, int value, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue record{};
    record.type = Integer;
    record.integer = value;
    return table().setValue(handle_, &key, &record);
}

ConfigStatus Module::setText(const std::string& path, const std::string& value, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section);
    ConfigValue record{};
    record.type = Text;
    record.text = value.c_str();
    return table().setValue(handle_, &key, &record);
}

ConfigStatus Module::deleteKey(const std::string& path, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section);
    return table().deleteKey(handle_, &key);
}

int Module::getInteger(const std::string& path, int fallback, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section, Integer);
    key.defaultInteger = fallback;
    ConfigValue record{};
    record.type = Any;
    // A failed call and a value of another type both end in the fallback, so a test that must tell
    // them apart has to call the table itself.
    if (table().getValue(handle_, &key, &record) != CFG_OK || record.type != Integer) {
        return fallback;
    }
    return record.integer;
}

std::string Module::getText(const std::string& path, const std::string& fallback,
                            unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section, Text);
    key.defaultText = fallback.c_str();
    ConfigValue record{};
    record.type = Any;
    if (table().getValue(handle_, &key, &record) != CFG_OK || record.type != Text) {
        return fallback;
    }
    // Copied first, because freeValue ends the life of the record's text.
    std::string text = record.text;
    table().freeValue(handle_, &record);
    return text;
}

int Module::query(const std::string& path, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section);
    int32_t flags = 0;
    if (table().queryKey(handle_, &key, &flags) != CFG_OK) {
        // Stands for a failed call, whose status is not passed on.
        return -1;
    }
    return flags;
}

}  // namespace vemra_test
