// The C++ interface beside the C table it wraps: integer() reads the same unchanged file as
// getValue.integer, through the same library loaded with dlopen.
#include <stdexcept>
#include <string>

#include "cases.h"
#include "vemra_config.hpp"

namespace vemra_bench {

void registerBindingCases(const Suite& suite) {
    for (const SettingsFile& settings : suite.unchanged) {
        registerCase(sizedName("cpp.integer", "keys", settings.keys), [settings](
                                                                          benchmark::State& state) {
            vemra::Config config(vemra::Library::load(VEMRA_CONFIG_LIBRARY), settings.directory);
            const auto section = vemra::Section::personal;
            // Settled as the C case is: parsed, then read once more.
            config.integer(section, settings.integerKey);
            if (config.integer(section, settings.integerKey) != settings.integerValue) {
                throw std::runtime_error("Unexpected value of " + settings.integerKey);
            }
            for (auto _ : state) {
                benchmark::DoNotOptimize(config.integer(section, settings.integerKey));
            }
        });
    }
}

}  // namespace vemra_bench
