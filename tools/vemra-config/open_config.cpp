/*
 * Opens a configuration directory through a loaded library; a failed open becomes a ToolFailure.
 */
#include "open_config.h"

#include <new>
#include <utility>

#include "library_failure.h"
#include "tool_failure.h"

namespace vemra_tool {

vemra::Config openConfig(const vemra::Library& library, const std::string& directory) {
    vemra::Result<vemra::Config> config =
        vemra::Config::open(std::nothrow, library, directory, vemra::Options::writeAsRead);
    if (!config) {
        // A missing directory ends with exitNotFound and names the path; other failures take
        // failWith's default, exitFailure.
        if (config.error().status() == CFG_NOT_FOUND) {
            throw ToolFailure(exitNotFound, "configuration directory not found: " + directory);
        }
        failWith(config.error());
    }
    return std::move(config).value();
}

}  // namespace vemra_tool
