/*
 * Fetches the settings of a section or below a key and prints them in the layout asked for.
 * runList does the fetching and leaves all output to printSettings, which also prints trees. With
 * --show-origin the files are looked up here, key by key, and handed to the printer as a list
 * parallel to the settings.
 */
#include "list_command.h"

#include <string>

#include "key_failure.h"
#include "output.h"
#include "section_file.h"

namespace vemra_tool {

namespace {

// --show-origin: the file of each key, in the order the keys print.
void addOrigins(const vemra::Settings& store, const std::vector<Setting>& settings,
                bool withSubtree, std::vector<std::string>& files) {
    for (const Setting& setting : settings) {
        // A key whose file does not exist still gets an entry, "-", so that the list stays in step
        // with the keys.
        files.push_back(keyFile(store, setting.key).value_or("-"));
        if (withSubtree) {
            // Children follow their parent directly: A with child A/B, then C, gives the files of
            // A, A/B, C.
            addOrigins(store, setting.children, true, files);
        }
    }
}

}  // namespace

void printSettings(const vemra::Settings& store, std::ostream& out, const Invocation& invocation,
                   const std::vector<Setting>& settings, bool tree) {
    const char* section = sectionOption(invocation.section());
    const bool withSubtree = tree || invocation.recursive;
    switch (invocation.layout) {
        case Layout::Json: {
            nlohmann::ordered_json json = settingsJson(section, settings, tree);
            if (invocation.showOrigin) {
                for (size_t index = 0; index < settings.size(); ++index) {
                    // The index ties each element of the array to its setting, and only settings
                    // at the top level get a file.
                    json[index]["file"] = keyFile(store, settings[index].key).value_or("");
                }
            }
            printJson(out, json);
            break;
        }
        case Layout::Flat:
            if (invocation.showOrigin) {
                std::vector<std::string> files;
                addOrigins(store, settings, withSubtree, files);
                printFlat(out, settings, withSubtree, invocation.nullTerminated, &files);
            } else {
                printFlat(out, settings, withSubtree, invocation.nullTerminated);
            }
            break;
        case Layout::Plain:
            if (tree) {
                printTree(out, settings);
            } else if (invocation.showOrigin) {
                std::vector<std::string> files;
                // This list stays at the top level even with invocation.recursive.
                addOrigins(store, settings, false, files);
                printList(out, settings, &files);
            } else {
                printList(out, settings);
            }
            break;
    }
}

void runList(const vemra::Settings& store, const Invocation& invocation, std::ostream& out) {
    std::vector<Setting> settings;
    if (invocation.key.empty()) {
        settings = sectionSettings(store, invocation.recursive);
    } else {
        // An existing key without children and a missing key could both yield an empty list, so
        // existence is settled first; failNotFound does not return.
        if (!readingAt(store, invocation.key)) {
            failNotFound(store, invocation.key);
        }
        settings = settingsBelow(store, invocation.key, invocation.recursive);
    }
    printSettings(store, out, invocation, settings, false);
}

}  // namespace vemra_tool
