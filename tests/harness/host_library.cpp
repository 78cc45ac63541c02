#include "harness/host_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vemra_test {

namespace {

void* lookUp(const char* name) {
    static void* library = [] {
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

}  // namespace

const VemraConfigModuleV1& table() {
    static const auto* loaded =
        static_cast<const VemraConfigModuleV1*>(lookUp(VEMRA_CONFIG_TABLE_SYMBOL));
    return *loaded;
}

const VemraConfigModuleV2& tableV2() {
    static const auto* loaded =
        static_cast<const VemraConfigModuleV2*>(lookUp(VEMRA_CONFIG_TABLE_V2_SYMBOL));
    return *loaded;
}

void ContextReportLog::report(void* context, ConfigStatus status, const char* message) {
    static_cast<ContextReportLog*>(context)->calls.push_back({context, status, message});
}

void ReportLog::report(const char* message) {
    messages().emplace_back(message);
}

std::vector<std::string>& ReportLog::messages() {
    static std::vector<std::string> collected;
    return collected;
}

Module::Module(const std::string& directory, ErrorReportFunction report) {
    ConfigStatus status = table().create(directory.c_str(), report, &handle_);
    EXPECT_EQ(status, CFG_OK) << "create(" << directory << ")";
}

Module::~Module() {
    destroy();
}

ConfigStatus Module::destroy() {
    if (handle_ == nullptr) {
        return CFG_OK;
    }
    ConfigStatus status = table().destroy(handle_);
    handle_ = nullptr;
    return status;
}

ConfigKey makeKey(const char* path, unsigned section, int valueType) {
    ConfigKey key{};
    key.section = section;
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
    std::string text = record.text;
    table().freeValue(handle_, &record);
    return text;
}

int Module::query(const std::string& path, unsigned section) {
    ConfigKey key = makeKey(path.c_str(), section);
    int32_t flags = 0;
    if (table().queryKey(handle_, &key, &flags) != CFG_OK) {
        return -1;
    }
    return flags;
}

}  // namespace vemra_test
