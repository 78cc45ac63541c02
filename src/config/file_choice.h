// The choice of a key's configuration file among the files a directory holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config_names.h"

// The name of the configuration file that `keyPath` chooses in the section `section`
// ("Personal"): the longest "<section>.<segment>...<segment>.xml" built from the key path's
// leading segments (split at "/" and "\") for which `holds(name)` is true, else
// "<section>.xml". Runs of separators give empty segments, which simply make names that are
// not held.
template <class Holds>
std::string chooseConfigFileName(const char* section, const char* keyPath, const Holds& holds) {
    const std::string_view extension = ConfigNames::fileExtension;
    std::string candidate = section;
    // Without its extension, the longest candidate held; the section alone when none is.
    size_t chosenLength = candidate.size();
    const char* segmentStart = keyPath;
    for (const char* cursor = keyPath;; ++cursor) {
        if (*cursor == '\0' || *cursor == '/' || *cursor == '\\') {
            candidate += '.';
            candidate.append(segmentStart, cursor);
            const size_t stemLength = candidate.size();
            candidate += extension;
            if (holds(candidate)) {
                chosenLength = stemLength;
            }
            candidate.resize(stemLength);
            if (*cursor == '\0') {
                break;
            }
            segmentStart = cursor + 1;
        }
    }
    candidate.resize(chosenLength);
    candidate += extension;
    return candidate;
}
