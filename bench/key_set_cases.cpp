// A real application's key set: every key of the GSettings schemas installed on the machine
// (Debian's gsettings-desktop-schemas), stored under its schema's path, read in turn beside
// one of them read over and over. A module that keeps every key it read resolved costs the
// same for both.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

constexpr char schemaDirectory[] = "/usr/share/glib-2.0/schemas";
constexpr char rootElement[] = "daxo_vemrakit";

// "org.gnome.desktop.a11y" and "always-show-text-caret" as "org/gnome/desktop/a11y/..."
std::string keyPathOf(const std::string& schema, const std::string& key) {
    // Only the schema's dots become slashes; the key name is appended afterwards and stays as it
    // is.
    std::string path = schema;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    return path + "/" + key;
}

struct XmlFree {
    // xmlFree is called by name here because libxml2 lets a program replace the function behind
    // it.
    void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string attribute(xmlNode* node, const char* name) {
    // xmlGetProp returns a copy that the caller must free, or null for an absent attribute, which
    // becomes an empty string here.
    std::unique_ptr<xmlChar, XmlFree> value(xmlGetProp(node, BAD_CAST name));
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value.get());
}

// Every key of every schema file, as key paths, in the order the files list them.
std::vector<std::string> schemaKeys() {
    std::vector<std::filesystem::path> files;
    // With an error code passed, a directory that cannot be opened gives an empty range instead of
    // an exception, and registerKeySetCases then leaves its cases out.
    std::error_code unreadable;
    for (const auto& entry : std::filesystem::directory_iterator(schemaDirectory, unreadable)) {
        if (entry.path().string().size() > 12 && entry.path().string().ends_with(".gschema.xml")) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified. Sorting fixes each key's index, and so its stored value, for
    // a given set of files.
    std::sort(files.begin(), files.end());
    std::vector<std::string> keys;
    for (const auto& file : files) {
        std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
            xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS), xmlFreeDoc);
        if (document == nullptr) {
            continue;
        }
        for (xmlNode* schema = xmlDocGetRootElement(document.get())->children; schema != nullptr;
             schema = schema->next) {
            // xmlStrcmp gives 0 for equal names, so a nonzero result skips other elements under
            // the root.
            if (schema->type != XML_ELEMENT_NODE || xmlStrcmp(schema->name, BAD_CAST "schema")) {
                continue;
            }
            const std::string id = attribute(schema, "id");
            for (xmlNode* key = schema->children; key != nullptr; key = key->next) {
                if (key->type == XML_ELEMENT_NODE && !xmlStrcmp(key->name, BAD_CAST "key")) {
                    keys.push_back(keyPathOf(id, attribute(key, "name")));
                }
            }
        }
    }
    return keys;
}

// A configuration file holding every key, each with its index as value; nested elements
// follow the key paths.
void writeKeySetFile(const std::string& directory, const std::vector<std::string>& keys) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    xmlNode* root = xmlNewDocNode(document.get(), nullptr, BAD_CAST rootElement, nullptr);
    xmlDocSetRootElement(document.get(), root);
    for (size_t index = 0; index < keys.size(); ++index) {
        // Every key is walked down from the root, one element for each part of its path. After
        // "org/gnome/desktop/a11y/x", the key "org/gnome/desktop/a11y/y" finds the first four
        // elements and adds only "y".
        xmlNode* parent = root;
        std::string::size_type begin = 0;
        for (;;) {
            const std::string::size_type slash = keys[index].find('/', begin);
            // For the last part slash is npos, so the count is huge and substr cuts it at the end
            // of the string.
            const std::string name = keys[index].substr(begin, slash - begin);
            xmlNode* child = parent->children;
            while (child != nullptr && xmlStrcmp(child->name, BAD_CAST name.c_str())) {
                child = child->next;
            }
            if (child == nullptr) {
                child = xmlNewChild(parent, nullptr, BAD_CAST name.c_str(), nullptr);
            }
            parent = child;
            if (slash == std::string::npos) {
                break;
            }
            begin = slash + 1;
        }
        // The index is what readInTurn and readOneKey check against. A path listed twice would
        // keep only its later index, so paths need to be distinct.
        xmlSetProp(parent, BAD_CAST "value", BAD_CAST std::to_string(index).c_str());
    }
    const std::string path = directory + "/" + configFileName;
    if (xmlSaveFormatFileEnc(path.c_str(), document.get(), "UTF-8", 1) < 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The records hold raw pointers into the strings of `paths`. Changing `paths` after the records
// are filled, or copying a KeySet and dropping the original, would leave them dangling.
struct KeySet {
    std::string directory;
    std::vector<std::string> paths;
    std::vector<ConfigKey> records;  // point into `paths`
};

void requireValue(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("Unexpected result of " + what);
    }
}

// One read an iteration, each iteration the next key of the set.
void readInTurn(benchmark::State& state, const KeySet& set) {
    HostModule module(set.directory);
    // Each key is read twice and checked before timing starts, so the loop below measures repeated
    // reads and not the first parse.
    for (size_t index = 0; index < set.records.size(); ++index) {
        requireValue(
            settledInteger(module.handle(), set.records[index]) == static_cast<int32_t>(index),
            set.paths[index]);
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), set.records[next]));
        // Wraps to the first key after the last: with 3 records the order is 0, 1, 2, 0. The set
        // must not be empty, which registerKeySetCases sees to.
        next = next + 1 == set.records.size() ? 0 : next + 1;
    }
}

void readOneKey(benchmark::State& state, const KeySet& set) {
    HostModule module(set.directory);
    // Takes the middle key of the set; with 900 keys that is record 450, whose expected value is
    // also 450.
    const ConfigKey& key = set.records[set.records.size() / 2];
    requireValue(
        settledInteger(module.handle(), key) == static_cast<int32_t>(set.records.size() / 2),
        set.paths[set.records.size() / 2]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(readInteger(module.handle(), key));
    }
}

}  // namespace

void registerKeySetCases(const std::string& directory) {
    // The cases run after this function has returned, so both lambdas share ownership of the set.
    // Sharing one object also keeps the record pointers valid.
    auto set = std::make_shared<KeySet>();
    set->paths = schemaKeys();
    if (set->paths.empty()) {
        std::fprintf(stderr, "no GSettings schemas in %s: the key set cases are left out\n",
                     schemaDirectory);
        return;
    }
    set->directory = directory;
    writeKeySetFile(directory, set->paths);
    for (const std::string& path : set->paths) {
        // Runs only once `paths` is complete, and by reference: a copied loop variable would leave
        // each record pointing at a string that is already gone.
        set->records.push_back(keyRecord(path, Integer));
    }
    const int count = static_cast<int>(set->paths.size());
    registerCase(sizedName("keySet.inTurn", "keys", count),
                 [set](benchmark::State& state) { readInTurn(state, *set); });
    registerCase(sizedName("keySet.oneKey", "keys", count),
                 [set](benchmark::State& state) { readOneKey(state, *set); });
}

}  // namespace vemra_bench
