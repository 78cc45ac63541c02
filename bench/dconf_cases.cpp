// dconf_client_read of the same keys the module's cached reads take, from a database made
// with `dconf compile` out of the same settings.
#include <dconf.h>

#include <stdexcept>

#include "cases.h"
#include "dconf_database.h"

namespace vemra_bench {

namespace {

void requireValue(bool holds, const std::string& key) {
    if (!holds) {
        throw std::runtime_error("dconf read an unexpected value of " + key);
    }
}

void dconfInteger(benchmark::State& state, const SettingsFile& settings) {
    const DconfClient dconf(dconfProfile(settings));
    const std::string key = dconfKey(settings.integerKey);
    requireValue(dconf.readInteger(key) == settings.integerValue, key);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dconf.readInteger(key));
    }
}

void dconfText(benchmark::State& state, const SettingsFile& settings) {
    const DconfClient dconf(dconfProfile(settings));
    const std::string key = dconfKey(settings.textKey);
    {
        const Variant first(dconf_client_read(dconf.get(), key.c_str()));
        requireValue(first.get() != nullptr &&
                         g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) &&
                         settings.textValue == g_variant_get_string(first.get(), nullptr),
                     key);
    }
    // The module's text read hands the host its own copy, so this one takes a copy too.
    for (auto _ : state) {
        const Variant read(dconf_client_read(dconf.get(), key.c_str()));
        char* text = g_variant_dup_string(read.get(), nullptr);
        benchmark::DoNotOptimize(text);
        g_free(text);
    }
}

}  // namespace

void registerDconfCases(const Suite& suite) {
    for (const SettingsFile& settings : suite.unchanged) {
        registerCase(sizedName("dconf.integer", "keys", settings.keys),
                     [settings](benchmark::State& state) { dconfInteger(state, settings); });
        registerCase(sizedName("dconf.text", "keys", settings.keys),
                     [settings](benchmark::State& state) { dconfText(state, settings); });
    }
}

}  // namespace vemra_bench
