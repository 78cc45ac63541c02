// Fuzzes the configuration file format. Each input is the content of the personal files
// Personal.xml and Personal.A.xml of a fresh module, which then reads, queries, walks,
// writes and deletes a fixed set of keys through the entry table. Beyond crashes, leaks and
// sanitizer reports, it stops on any broken rule of the interface: an undocumented status, a
// wrong number of reports, a successful write that leaves a file libxml2 cannot read or that
// reads back differently, a failed write that changed the file, or a file appearing where
// none belongs.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "vemra_config.h"

using namespace fuzz_checks;

namespace {

const char* const personalFile = "Personal.xml";
const char* const personalAFile = "Personal.A.xml";

// Keys read in every input: the example's keys, named values, separators, names that are
// not element names, and keys that choose Personal.A.xml.
const char* const fixedKeys[] = {
    "Printing/Margins/Top",
    "Printing/Margins/Left",
    "Printing/Paper size",
    "Printing/Duplex",
    "Printing",
    "Printing/Margins",
    "A/B",
    "A",
    "A/B/C",
    "twoValuesNode",
    "Printing/twoValuesNode",
    "",
    "/",
    "Printing//Margins",
    "Printing\\Margins",
    "daxo_vemrakit",
    "Top",
    "x y/z",
    "Name",
    "*",
};

// Bounds on the walk, so that a wide or deep file cannot make one input slow.
constexpr int walkDepthLimit = 64;
constexpr int walkEntryLimit = 2000;
// Kept apart from the entry limit and much lower, because each lookup runs the whole of readKey.
constexpr int lookupLimit = 32;
constexpr size_t derivedKeyLimit = 8;

// The static is a plain pointer, so nothing deletes the directory object until removeScratch does;
// scratch() must not be used after that.
const ScratchDirectory& scratch() {
    static ScratchDirectory* directory = new ScratchDirectory("config-file");
    return *directory;
}

void removeScratch() {
    delete &scratch();
}

// The key keeps the caller's pointer to the path, so that string must outlive each call made with
// the key. The memset gives the fields not set below a fixed value.
ConfigKey keyOf(uint32_t section, const char* path, int32_t valueType = Any) {
    ConfigKey key;
    std::memset(&key, 0, sizeof key);
    key.section = section;
    key.path = path;
    key.valueType = valueType;
    key.defaultText = "(default)";
    key.defaultInteger = -17;
    return key;
}

// A record that no call writes by accident: a type outside the codes and a marker text.
const char untouchedMarker[] = "untouched";

ConfigValue preparedRecord() {
    ConfigValue record;
    std::memset(&record, 0, sizeof record);
    record.type = 0x5eed;
    record.text = untouchedMarker;
    return record;
}

// What one getValue call gave, with the text copied so that it outlives freeValue. A type of
// 0x5eed means that no value was written, which can go with a status of CFG_OK.
struct Read {
    ConfigStatus status = CFG_FAILED;
    int32_t type = 0x5eed;
    int32_t integer = 0;
    std::string text;
};

// Makes one read and checks it against its request: a Text request must not give an integer, an
// Integer request must not give a text, and a failure must leave the out record as it was.
Read getValue(ConfigModuleHandle module, uint32_t section, const char* path, int32_t valueType) {
    ConfigKey key = keyOf(section, path, valueType);
    ConfigValue record = preparedRecord();
    Read read;
    // Cleared before each call into the table, here and below, so that checkStatus sees the
    // reports of that call alone.
    Reports::clear();
    read.status = table.getValue(module, &key, &record);
    checkStatus(read.status, Entry::other, "getValue");
    // The text is compared by address, so a call that stored a text of its own reading "untouched"
    // would still count as having written.
    const bool untouched = record.type == 0x5eed && record.text == untouchedMarker;
    if (read.status != CFG_OK) {
        if (!untouched) {
            violated("a failed getValue wrote its out record", path);
        }
        return read;
    }
    read.type = record.type;
    switch (record.type) {
        case Integer:
            read.integer = record.integer;
            if (valueType == Text) {
                violated("getValue gave an integer for a text request", path);
            }
            break;
        case Text:
            if (record.text == nullptr) {
                violated("getValue gave a null text", path);
            }
            // Copied before freeValue releases the record's text.
            read.text = record.text;
            if (valueType == Integer) {
                violated("getValue gave a text for an integer request", path);
            }
            Reports::clear();
            checkStatus(table.freeValue(module, &record), Entry::other, "freeValue");
            break;
        case NoValue:
            break;
        case 0x5eed:
            // Only an integer request for a text that is no integer leaves the record alone.
            if (!untouched || valueType != Integer) {
                violated("getValue succeeded without writing a value", path);
            }
            break;
        default:
            violated("getValue gave an undocumented value type", std::to_string(record.type));
    }
    return read;
}

// Reads the key in every way a host can and checks that the answers agree with each other.
void readKey(ConfigModuleHandle module, uint32_t section, const char* path) {
    // The results of three of these reads are dropped because getValue has already checked them;
    // only the Any read is compared with queryKey below.
    getValue(module, section, path, Integer);
    getValue(module, section, path, Text);
    const Read any = getValue(module, section, path, Any);
    getValue(module, section, path, NoValue);

    ConfigKey key = keyOf(section, path);
    // A start value that shows whether a failed query wrote its flags.
    int32_t flags = 0x5eed;
    Reports::clear();
    const ConfigStatus queried = table.queryKey(module, &key, &flags);
    checkStatus(queried, Entry::other, "queryKey");
    if (queried == CFG_OK && (flags & ~(KEY_WRITABLE | KEY_EXISTS)) != 0) {
        violated("queryKey gave unknown flags", std::to_string(flags));
    }
    if (queried != CFG_OK && flags != 0x5eed) {
        violated("a failed queryKey wrote its flags", path);
    }
    // The check runs one way: a key that exists must be readable as Any, but a successful read of
    // a key that does not exist is accepted.
    const bool exists = queried == CFG_OK && (flags & KEY_EXISTS) != 0;
    if (exists && any.status != CFG_OK) {
        violated("queryKey says the key exists, getValue cannot read it", path);
    }

    ConfigIteratorHandle iterator = nullptr;
    Reports::clear();
    const ConfigStatus opened = table.openChildren(module, &key, &iterator);
    checkStatus(opened, Entry::other, "openChildren");
    // Both directions count here: an existing key must open and a missing one must not. After a
    // failed query there is no answer to compare, so openChildren may give either.
    if (queried == CFG_OK && (opened == CFG_OK) != exists) {
        violated("openChildren and queryKey disagree on whether the key exists", path);
    }
    if (opened == CFG_OK) {
        Reports::clear();
        checkStatus(table.closeChildren(iterator), Entry::other, "closeChildren");
    } else if (iterator != nullptr) {
        violated("a failed openChildren wrote its out handle", path);
    }
}

// Passed by reference through the recursion and from walk to walk, so the limits hold for the sum
// of all levels and not for each one.
struct WalkBudget {
    int entries = walkEntryLimit;
    int lookups = lookupLimit;
};

// Walks everything below `iterator`, depth first, and reads each reported child as a key.
void walk(ConfigModuleHandle module, ConfigIteratorHandle iterator, int depth, WalkBudget& budget) {
    // Each call of nextChild costs one entry, also one that fails or finds the end, so the loop
    // ends even if the iterator keeps failing.
    while (budget.entries-- > 0) {
        // Each field starts with a marker, so that the checks below can tell what nextChild wrote.
        ConfigKey entry = keyOf(0x5eed, untouchedMarker, 0x5eed);
        entry.contentText = nullptr;
        Reports::clear();
        const ConfigStatus status = table.nextChild(iterator, &entry);
        checkStatus(status, Entry::nextChild, "nextChild");
        if (status == CFG_NO_MORE_CHILDREN) {
            if (entry.section != 0x5eed || entry.path != untouchedMarker ||
                entry.valueType != 0x5eed || entry.contentText != nullptr) {
                violated("nextChild at the end wrote the entry");
            }
            Reports::clear();
            // Asking again after the end must still give a documented status and the right number
            // of reports; which status it is does not matter.
            checkStatus(table.nextChild(iterator, &entry), Entry::nextChild, "nextChild");
            return;
        }
        if (status != CFG_OK) {
            continue;
        }
        if (entry.path == nullptr || entry.path == untouchedMarker) {
            violated("nextChild gave no path");
        }
        if (entry.section > 2) {
            violated("nextChild gave an undocumented section", std::to_string(entry.section));
        }
        // The call may leave the value type alone or set it to NoValue, nothing else.
        if (entry.valueType != 0x5eed && entry.valueType != NoValue) {
            violated("nextChild set an undocumented value type", std::to_string(entry.valueType));
        }
        // strlen reads up to the terminator, so that a sanitizer can notice a text without one.
        // The text is released here with free, separately from freeEntry.
        if (entry.contentText != nullptr) {
            (void)std::strlen(entry.contentText);
            std::free(entry.contentText);
        }
        // The path is needed for the lookup after freeEntry has released the entry, hence the
        // copy.
        const std::string path = entry.path;
        Reports::clear();
        checkStatus(table.freeEntry(iterator, &entry), Entry::other, "freeEntry");
        if (budget.lookups-- > 0) {
            readKey(module, 0, path.c_str());
        }
        // Neither 0 nor 1, so a call that leaves the byte unwritten is caught by the same test as
        // one that writes a wrong number.
        uint8_t hasChildren = 0x5e;
        Reports::clear();
        checkStatus(table.currentHasChildren(iterator, &hasChildren), Entry::other,
                    "currentHasChildren");
        if (hasChildren > 1) {
            violated("currentHasChildren gave neither 0 nor 1");
        }
        // At depth 64 the children are skipped, but the walk goes on through the remaining
        // siblings.
        if (depth < walkDepthLimit) {
            ConfigIteratorHandle children = nullptr;
            Reports::clear();
            // This opens the children of the entry the iterator stands on, so it has to come
            // before the next nextChild. A refusal is no violation, and the walk moves on.
            const ConfigStatus opened = table.openCurrentChildren(iterator, &children);
            checkStatus(opened, Entry::other, "openCurrentChildren");
            if (opened == CFG_OK) {
                walk(module, children, depth + 1, budget);
                Reports::clear();
                checkStatus(table.closeChildren(children), Entry::other, "closeChildren");
            }
        }
    }
}

// Opens, walks and closes one key. A key that cannot be opened is passed over, since the input
// decides which keys exist; walk leaves closing the iterator to its caller.
void walkKey(ConfigModuleHandle module, const char* path, WalkBudget& budget) {
    ConfigKey key = keyOf(0, path);
    ConfigIteratorHandle iterator = nullptr;
    Reports::clear();
    const ConfigStatus opened = table.openChildren(module, &key, &iterator);
    checkStatus(opened, Entry::other, "openChildren");
    if (opened != CFG_OK) {
        return;
    }
    walk(module, iterator, 0, budget);
    Reports::clear();
    checkStatus(table.closeChildren(iterator), Entry::other, "closeChildren");
}

// The names of the first elements below the root, as libxml2 reads the input: keys that the
// fixed set cannot guess.
std::vector<std::string> topLevelNames(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    xmlDoc* document = xmlReadMemory(
        reinterpret_cast<const char*>(data), static_cast<int>(size), "input.xml", nullptr,
        XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Input that libxml2 cannot parse gives no names, and the module is then exercised with the
    // fixed keys alone.
    if (document == nullptr) {
        return names;
    }
    const xmlNode* root = xmlDocGetRootElement(document);
    for (const xmlNode* child = root != nullptr ? root->children : nullptr;
         child != nullptr && names.size() < derivedKeyLimit; child = child->next) {
        // Text and comments between elements do not count towards the limit. Repeated elements are
        // kept, so two of the same name give that name twice.
        if (child->type == XML_ELEMENT_NODE && child->name != nullptr) {
            names.emplace_back(reinterpret_cast<const char*>(child->name));
        }
    }
    xmlFreeDoc(document);
    return names;
}

// A write or delete through `change`: when it succeeds the file must still be one that
// libxml2 reads; when it fails the file must be exactly as it was.
template <typename Change>
ConfigStatus changeFile(const char* fileName, const char* call, const char* path, Change&& change) {
    const std::string file = scratch().file(fileName);
    // The whole content is kept, so that a failed change is compared byte for byte. Only the file
    // named by the caller is compared, which is why A/B is passed with Personal.A.xml.
    const std::string before = readBytes(file);
    Reports::clear();
    const ConfigStatus status = change();
    // The call's name also selects which statuses are allowed, so a caller that sets a value must
    // pass exactly "setValue".
    checkStatus(status, std::strcmp(call, "setValue") == 0 ? Entry::setValue : Entry::other, call);
    if (status == CFG_OK) {
        if (!parsesAsXml(file)) {
            violated(std::string(call) + " succeeded and left a file libxml2 cannot read", path);
        }
    } else if (readBytes(file) != before) {
        violated(std::string(call) + " failed and changed the file", path);
    }
    return status;
}

void setInteger(ConfigModuleHandle module, const char* fileName, const char* path, int32_t number) {
    ConfigKey key = keyOf(0, path);
    ConfigValue value;
    std::memset(&value, 0, sizeof value);
    value.type = Integer;
    value.integer = number;
    // changeFile runs the lambda between its two looks at the file, so the write must happen there
    // and not before.
    const ConfigStatus status = changeFile(fileName, "setValue", path,
                                           [&] { return table.setValue(module, &key, &value); });
    if (status == CFG_OK) {
        const Read read = getValue(module, 0, path, Integer);
        // The status alone would not do: an Integer request can succeed without writing a value
        // when the stored text is no integer, and then the type stays 0x5eed.
        if (read.status != CFG_OK || read.type != Integer || read.integer != number) {
            violated("an integer written does not read back", path);
        }
    }
}

void setText(ConfigModuleHandle module, const char* fileName, const char* path, const char* text) {
    ConfigKey key = keyOf(0, path);
    ConfigValue value;
    std::memset(&value, 0, sizeof value);
    value.type = Text;
    value.text = text;
    const ConfigStatus status = changeFile(fileName, "setValue", path,
                                           [&] { return table.setValue(module, &key, &value); });
    if (status == CFG_OK) {
        const Read read = getValue(module, 0, path, Text);
        // Compares the content and not the pointers, so each character must survive being escaped,
        // saved and parsed again.
        if (read.status != CFG_OK || read.type != Text || read.text != text) {
            violated("a text written does not read back", path);
        }
    }
}

void setNoValue(ConfigModuleHandle module, const char* fileName, const char* path) {
    ConfigKey key = keyOf(0, path);
    ConfigValue value;
    std::memset(&value, 0, sizeof value);
    value.type = NoValue;
    const ConfigStatus status = changeFile(fileName, "setValue", path,
                                           [&] { return table.setValue(module, &key, &value); });
    if (status == CFG_OK) {
        // There is no value to compare, so the key's existence is the evidence that the write took
        // effect.
        int32_t flags = 0;
        ConfigKey query = keyOf(0, path);
        Reports::clear();
        const ConfigStatus queried = table.queryKey(module, &query, &flags);
        checkStatus(queried, Entry::other, "queryKey");
        if (queried != CFG_OK || (flags & KEY_EXISTS) == 0) {
            violated("a key written without a value does not exist", path);
        }
    }
}

void deleteKey(ConfigModuleHandle module, const char* fileName, const char* path) {
    ConfigKey key = keyOf(0, path);
    // The status is dropped, as the input may lack the key or be unreadable; changeFile's rules
    // hold in either case.
    changeFile(fileName, "deleteKey", path, [&] { return table.deleteKey(module, &key); });
}

// Runs the fixed sequence of reads, walks, writes and deletions, and destroys the module at its
// end, so the caller must not use the handle afterwards.
void exercise(ConfigModuleHandle module, const std::vector<std::string>& derived) {
    for (const char* path : fixedKeys) {
        readKey(module, 0, path);
    }
    // No shared file is written for an input, so this reads a section that has none.
    readKey(module, 1, "Printing/Margins/Top");
    for (const std::string& name : derived) {
        readKey(module, 0, name.c_str());
    }

    // One budget serves all these walks: if Printing uses up the 2000 entries, the walks after it
    // end at once.
    WalkBudget budget;
    walkKey(module, "Printing", budget);
    walkKey(module, "A", budget);
    for (const std::string& name : derived) {
        walkKey(module, name.c_str(), budget);
    }

    // An iterator opened before the writes walks on across them and outlives the module.
    ConfigIteratorHandle survivor = nullptr;
    // The key points into derived, which stays unchanged throughout. If opening fails the handle
    // stays null, and the later steps test for that.
    ConfigKey survivorKey = keyOf(0, derived.empty() ? "Printing" : derived.front().c_str());
    Reports::clear();
    checkStatus(table.openChildren(module, &survivorKey, &survivor), Entry::other, "openChildren");

    setInteger(module, personalFile, "Printing/Margins/Top", 42);
    // Two-byte UTF-8 characters, markup characters, both quotes, a tab and "]]>" each need care in
    // XML. The literal is split before the "e" because that letter is a hex digit and would
    // otherwise join the escape \x9f.
    setText(module, personalFile, "Printing/Name",
            "Gr\xc3\xbc\xc3\x9f"
            "e<&>\"'\t]]>");
    setNoValue(module, personalFile, "Fuzz/Empty");
    // The smallest 32-bit integer, written as a difference because 2147483648 does not fit an int.
    setInteger(module, personalAFile, "A/B", -2147483647 - 1);
    for (const std::string& name : derived) {
        setText(module, personalFile, (name + "/Fuzzed").c_str(), "x");
    }
    deleteKey(module, personalFile, "Printing/Margins/Left");
    // Deletes the parent of the key Fuzz/Empty written above, so a deletion with a child below it
    // is tried too.
    deleteKey(module, personalFile, "Fuzz");
    deleteKey(module, personalAFile, "A/B");
    if (!derived.empty()) {
        // With a single derived name this is the element the surviving iterator was opened over,
        // so the walk below may continue over a deleted one.
        deleteKey(module, personalFile, derived.back().c_str());
    }
    readKey(module, 0, "Printing/Margins/Top");

    if (survivor != nullptr) {
        // A fresh budget, as the earlier walks may have used theirs up. The walk comes before
        // destroy because it still reads keys through the module.
        WalkBudget survivorBudget;
        walk(module, survivor, 0, survivorBudget);
    }
    Reports::clear();
    checkStatus(table.destroy(module), Entry::other, "destroy");
    if (survivor != nullptr) {
        Reports::clear();
        // Closed only after destroy, which tests that an iterator can outlive its module.
        checkStatus(table.closeChildren(survivor), Entry::other, "closeChildren");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Creates the directory before the exit handler that deletes it is registered.
    scratch();
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::set<std::string> inputFiles{personalFile, personalAFile};
    // The lock files are expected beside the personal files. Shared.xml itself is left out because
    // nothing here writes to section 1, so its appearance is a violation.
    const std::set<std::string> allowed{personalFile, personalAFile,
                                        std::string(personalFile) + ".lock",
                                        std::string(personalAFile) + ".lock", "Shared.xml.lock"};
    scratch().clearExcept(allowed);
    for (const std::string& name : inputFiles) {
        // Both files get the same bytes, replacing what the previous input left in them, so each
        // input starts from its own content.
        writeBytes(scratch().file(name), data, size);
    }

    ConfigModuleHandle module = nullptr;
    Reports::clear();
    const ConfigStatus created = table.create(scratch().config().c_str(), Reports::report, &module);
    checkStatus(created, Entry::other, "create");
    // Creation must succeed whatever the files contain; an unreadable file may only make later
    // calls fail.
    if (created != CFG_OK) {
        violated("create failed over an existing directory", statusText(created));
    }
    exercise(module, topLevelNames(data, size));
    // Checked last, once the module is gone, so that files left by any step, destroy included, are
    // seen.
    scratch().checkConfined(allowed);
    return 0;
}
