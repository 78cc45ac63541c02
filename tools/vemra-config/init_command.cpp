#include "init_command.h"

#include <cstdint>

#include "key_failure.h"
#include "library_choice.h"
#include "open_config.h"
#include "section_file.h"
#include "tool_failure.h"
#include "vemra_config.hpp"

namespace vemra_tool {

void runInit(const Invocation& invocation, const std::string& directory) {
    // The library names and writes the files: the tool knows nothing of the file format.
    const vemra::Config config =
        openConfig(loadLibrary(chooseLibrary(invocation.library)), directory);
    // Nothing is created when any of the files exists: init starts a directory, it does not
    // repair one.
    for (uint32_t section : invocation.sections) {
        const vemra::Settings store = config.settings(static_cast<vemra::Section>(section));
        const std::string path = store.sectionFile();
        if (fileExists(path)) {
            std::string why;
            try {
                keyFile(store, "");
            } catch (const ToolFailure& failure) {
                // A broken file is the likely reason to run init; say what is wrong with it.
                why = " (" + std::string(failure.what()) + "; move it away to start anew)";
            }
            throw ToolFailure(exitFailure, path + " exists already; init leaves it alone" + why);
        }
    }
    for (uint32_t section : invocation.sections) {
        createSectionFile(config.settings(static_cast<vemra::Section>(section)));
    }
}

}  // namespace vemra_tool
