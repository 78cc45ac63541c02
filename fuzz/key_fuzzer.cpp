// Fuzzes keys and values. Each input is a short program of calls (read, write, delete,
// query, walk) with key paths, sections, value types, defaults and values taken from the
// input, run against a fixed configuration directory that is restored for every input.
// Beyond crashes, leaks and sanitizer reports it stops on any broken rule: an undocumented
// status, a wrong number of reports, a failure without cause, a write that leaves a file
// libxml2 cannot read, a read or a failed write that changes a file, a successful write that
// reads back differently, or any entry appearing outside the configuration directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "vemra_config.h"

using namespace fuzz_checks;

namespace {

// The directory every input starts from: the example file, a Latin-1 file, a file with
// another root, shared files, and a file chosen only through a longer key path.
const std::map<std::string, std::string>& fixtureFiles() {
    // Built on the first call and shared from then on; the other helpers take their list of names
    // from this map, so a file added here is also written, compared, parsed and allowed. The
    // Latin-1 text is split after \xdf because a hex escape runs on through hex digits and would
    // swallow the "e" that follows.
    static const std::map<std::string, std::string> files{
        {"Personal.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n"
         "  <General>\n    <Language value=\"de\"/>\n    <Count value=\"3\"/>\n"
         "    <Empty/>\n    <Text>free text<Inner value=\"-1\"/></Text>\n  </General>\n"
         "  <A>\n    <B>\n      <C value=\"deep\"/>\n    </B>\n  </A>\n"
         "  <!-- a remark -->\n</daxo_vemrakit>\n"},
        {"Personal.Printing.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <Printing>\n"
         "    <Margins>\n      <Top value=\"20\"/>\n      <Left value=\"15\"/>\n"
         "    </Margins>\n    <Duplex/>\n"
         "    <twoValuesNode name=\"Paper size\" value=\"A4\"/>\n  </Printing>\n"
         "</daxo_vemrakit>\n"},
        {"Personal.Latin.xml",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<daxo_vemrakit>\n  <Latin>\n"
         "    <Name value=\"M\xfcller\"/>\n    <Note>Gr\xfc\xdf"
         "e</Note>\n  </Latin>\n</daxo_vemrakit>\n"},
        {"Personal.Other.xml",
         "<?xml version=\"1.0\"?>\n<settings>\n  <Other>\n    <Top value=\"1\"/>\n"
         "  </Other>\n</settings>\n"},
        {"Shared.xml",
         "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Network>\n"
         "    <Proxy value=\"none\"/>\n    <Port value=\"8080\"/>\n  </Network>\n"
         "</daxo_vemrakit>\n"},
        {"Shared.A.B.xml",
         "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <A>\n    <B>\n"
         "      <C value=\"shared\"/>\n    </B>\n  </A>\n</daxo_vemrakit>\n"},
    };
    return files;
}

// The names checkConfined accepts after a call: the fixtures, and beside each its name with
// ".lock" added, such as "Shared.xml.lock". A temporary file left behind by a write is in neither
// group and stops the run.
const std::set<std::string>& allowedNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> allowed;
        for (const auto& [name, content] : fixtureFiles()) {
            allowed.insert(name);
            allowed.insert(name + ".lock");
        }
        return allowed;
    }();
    return names;
}

// What clearExcept spares between inputs. Lock files therefore outlive an input, while the
// fixtures are removed and written afresh.
const std::set<std::string>& lockNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> locks;
        for (const auto& [name, content] : fixtureFiles()) {
            locks.insert(name + ".lock");
        }
        return locks;
    }();
    return names;
}

// Held through a plain pointer, so no static destructor removes the directory; removeScratch does
// that at exit. The pointer is not reset there, so nothing may call scratch() after removeScratch
// has run.
const ScratchDirectory& scratch() {
    static ScratchDirectory* directory = new ScratchDirectory("key");
    return *directory;
}

// Runs the destructor, which deletes the whole scratch root. std::abort skips atexit handlers, so
// after a broken rule the directory stays on disk with the files as they were.
void removeScratch() {
    delete &scratch();
}

// Pieces that key paths are built from: names in the fixtures, separators and their runs,
// names that are not element names, escapes from the directory, control characters and
// broken UTF-8.
const char* const pathPieces[] = {
    "Printing",
    "Margins",
    "Top",
    "Left",
    "Paper size",
    "Duplex",
    "General",
    "Language",
    "Count",
    "Empty",
    "Text",
    "Inner",
    "A",
    "B",
    "C",
    "Latin",
    "Name",
    "Note",
    "Other",
    "Network",
    "Port",
    "Proxy",
    "twoValuesNode",
    "daxo_vemrakit",
    "comment",
    "..",
    ".",
    "/",
    "\\",
    "//",
    "\\\\",
    " ",
    "  ",
    "*",
    "(",
    ")",
    ":",
    "x:y",
    "\x01",
    "\t",
    "\n",
    "\x7f",
    "\xc3\xbc",
    "\xff",
    "\xc0\xaf",
    "\xed\xa0\x80",
    "\xef\xbf\xbe",
    "../../etc/passwd",
    "..\\..\\x",
    "/..",
    "Personal",
    "Shared",
    ".xml",
    "Printing.xml",
    "lock",
    "",
};

// Every choice below takes its common case from zero bytes, so that a seed reads as its texts
// followed by a few choice bytes.
std::string consumeKeyPath(FuzzedDataProvider& input) {
    // FuzzedDataProvider takes integers from the end of the input and strings from its front, and
    // gives the lowest value of the range once the bytes run out. An exhausted input therefore
    // lands in case 0 with an empty path.
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            // The string may end before 512 characters: a backslash followed by another character
            // ends it, and a doubled backslash stands for one.
            return input.ConsumeRandomLengthString(512);
        case 1: {
            std::string path;
            const int count = input.ConsumeIntegralInRange(1, 10);
            for (int piece = 0; piece < count; ++piece) {
                if (piece > 0) {
                    // Three of the five choices are "/", one is a backslash, and the empty one
                    // fuses two pieces into a single name: "Paper size" and "Top" become "Paper
                    // sizeTop".
                    path += input.PickValueInArray({"/", "/", "/", "\\", ""});
                }
                path += input.PickValueInArray(pathPieces);
            }
            return path;
        }
        case 2: {
            // Long paths: many segments, or one long name.
            const std::string piece = input.PickValueInArray({"a/", "A/", "x", "/", "..", "\\"});
            // The longest repeated pieces have two characters, so the repeated part reaches at
            // most 60000. With zero choice bytes the result is "a/" once and then the first piece,
            // "a/Printing".
            const size_t repeat = input.ConsumeIntegralInRange<size_t>(1, 30000);
            std::string path;
            path.reserve(piece.size() * repeat);
            for (size_t i = 0; i < repeat; ++i) {
                path += piece;
            }
            return path + input.PickValueInArray(pathPieces);
        }
        default: {
            // A piece from the table as the first part, then up to 64 free characters, so that
            // arbitrary bytes also turn up below names the fixtures contain.
            std::string path = input.PickValueInArray(pathPieces);
            path += "/";
            path += input.ConsumeRandomLengthString(64);
            return path;
        }
    }
}

uint32_t consumeSection(FuzzedDataProvider& input) {
    // Of the eight draws, 0 to 3 give section 0, 4 and 5 give 1, and 6 gives 2. Only 7 takes an
    // arbitrary 32-bit number.
    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 7:
            return input.ConsumeIntegral<uint32_t>();
        case 6:
            return 2;
        case 4:
        case 5:
            return 1;
        default:
            return 0;
    }
}

int32_t consumeValueType(FuzzedDataProvider& input) {
    // One draw in sixteen takes any 32-bit number as the type; the others stay within 0 to 3.
    if (input.ConsumeIntegralInRange(0, 15) == 15) {
        return input.ConsumeIntegral<int32_t>();
    }
    return input.ConsumeIntegralInRange(0, 3);
}

std::string consumeText(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 31) == 31) {
        // Around the limits of what a file can hold.
        const size_t size = input.PickValueInArray<size_t>({999999, 1000001, 10000000, 10000001});
        return std::string(size, input.PickValueInArray({'x', '&', '<', '"', '\t'}));
    }
    return input.ConsumeRandomLengthString(256);
}

// True when `text` is well-formed UTF-8: it then reaches the file and comes back unchanged.
bool isWellFormedUtf8(const std::string& text) {
    // Read as unsigned, because a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        size_t length = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // 0xC0 and 0xC1 are left out of this range since they could only begin an overlong
            // form of an ASCII character. That is why the overlong test further down covers only
            // lengths 3 and 4.
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the text, and keeps the loop below from reading
        // past it.
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds its low six bits. For C3 BC, point starts as 3 and
            // becomes 3 * 64 + 0x3C = 0xFC.
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values beyond Unicode. E0 80 80 gives point 0,
        // below 0x800; ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, above the
        // maximum.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
            point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

using DirectoryState = std::map<std::string, std::string>;

// Takes the full bytes of the fixtures. A fixture that has vanished is recorded as "<missing>", so
// a deletion shows up as a change too. Lock files are not included and may change freely.
DirectoryState configFiles() {
    DirectoryState state;
    for (const auto& [name, content] : fixtureFiles()) {
        state[name] = readBytes(scratch().file(name));
    }
    return state;
}

// `before` must come from configFiles, since at() throws for a name it does not hold. The path is
// cut to 200 characters for the message because consumeKeyPath can make one of tens of thousands.
void requireUnchanged(const DirectoryState& before, const char* call, const std::string& path) {
    for (const auto& [name, bytes] : configFiles()) {
        if (before.at(name) != bytes) {
            violated(std::string(call) + " changed " + name + " though it should not",
                     path.substr(0, 200));
        }
    }
}

void requireReadableFiles(const char* call, const std::string& path) {
    // Looks at all fixtures and not only the one the key selects, so damage to a neighbouring file
    // is found as well. A file that no longer exists fails to parse and counts as unreadable.
    for (const auto& [name, content] : fixtureFiles()) {
        if (!parsesAsXml(scratch().file(name))) {
            violated(std::string(call) + " left " + name + " unreadable for libxml2",
                     path.substr(0, 200));
        }
    }
}

// A failure of the input/output kind needs a cause; with a healthy directory the only one
// a key can bring is a missing path.
void requireCause(ConfigStatus status, const char* call, const char* path) {
    // Only CFG_FAILED is held to this; CFG_INVALID_ARGUMENT passes with or without a path.
    if (status == CFG_FAILED && path != nullptr) {
        violated(std::string(call) + " failed without cause", Reports::last);
    }
}

struct Call {
    ConfigModuleHandle module;
    FuzzedDataProvider& input;
};

void checkedStatus(ConfigStatus status, Entry entry, const char* call, const char* path) {
    // checkStatus clears the report text; keep it for the cause check.
    const std::string report = Reports::last;
    checkStatus(status, entry, call);
    Reports::last = report;
    requireCause(status, call, path);
    // checkStatus has already reset the count; this drops the text that was put back for
    // requireCause.
    Reports::clear();
}

void readValue(ConfigModuleHandle module, const ConfigKey& key, const char* call) {
    ConfigValue record;
    std::memset(&record, 0, sizeof record);
    // A marker for "not written": a type that still holds it after CFG_OK is accepted below, while
    // another unknown number is a broken rule.
    record.type = 0x5eed;
    Reports::clear();
    const ConfigStatus status = table.getValue(module, &key, &record);
    checkedStatus(status, Entry::other, call, key.path);
    if (status == CFG_OK && record.type == Text) {
        if (record.text == nullptr) {
            // Reads up to the terminator, so that a text already freed or lacking its NUL shows
            // under ASan. The text must then go back through freeValue, or it counts as a leak.
            violated("getValue gave a null text");
        }
        (void)std::strlen(record.text);
        Reports::clear();
        checkStatus(table.freeValue(module, &record), Entry::other, "freeValue");
    } else if (status == CFG_OK && record.type != Integer && record.type != NoValue &&
               record.type != 0x5eed) {
        violated("getValue gave an undocumented value type", std::to_string(record.type));
    }
}

void walk(ConfigModuleHandle module, ConfigIteratorHandle iterator, int depth, int& budget) {
    // The budget is one counter shared by reference across all levels, and failed calls use it up
    // too. The loop therefore ends even if nextChild keeps failing and never gives
    // CFG_NO_MORE_CHILDREN.
    while (budget-- > 0) {
        ConfigKey entry;
        std::memset(&entry, 0, sizeof entry);
        Reports::clear();
        const ConfigStatus status = table.nextChild(iterator, &entry);
        checkStatus(status, Entry::nextChild, "nextChild");
        if (status == CFG_NO_MORE_CHILDREN) {
            return;
        }
        if (status != CFG_OK) {
            continue;
        }
        // The caller releases this text itself with free. Setting it to null keeps the freed
        // pointer out of the freeEntry call below.
        std::free(entry.contentText);
        entry.contentText = nullptr;
        // Copied before freeEntry, because the key built below still needs the path after the
        // entry has been released.
        const std::string path = entry.path;
        const uint32_t section = entry.section;
        Reports::clear();
        checkStatus(table.freeEntry(module, &entry), Entry::other, "freeEntry");
        ConfigKey key;
        std::memset(&key, 0, sizeof key);
        key.section = section;
        key.path = path.c_str();
        key.valueType = Any;
        readValue(module, key, "getValue (entry as key)");
        // The first call has depth 0, so children are opened from depths 0 to 3 and the deepest
        // walk runs at depth 4: five levels in all.
        if (depth < 4) {
            ConfigIteratorHandle children = nullptr;
            Reports::clear();
            const ConfigStatus opened = table.openCurrentChildren(iterator, &children);
            checkStatus(opened, Entry::other, "openCurrentChildren");
            if (opened == CFG_OK) {
                // The child iterator is used up, or the budget is, and then closed before the
                // parent iterator moves on to its next entry.
                walk(module, children, depth + 1, budget);
                Reports::clear();
                checkStatus(table.closeChildren(children), Entry::other, "closeChildren");
            }
        }
    }
}

void runCall(ConfigModuleHandle module, FuzzedDataProvider& input) {
    // One draw in 64 passes a null path, the one case in which requireCause accepts CFG_FAILED.
    const bool withoutPath = input.ConsumeIntegralInRange(0, 63) == 63;
    const std::string pathText = withoutPath ? std::string() : consumeKeyPath(input);
    ConfigKey key;
    std::memset(&key, 0, sizeof key);
    key.section = consumeSection(input);
    // Points into pathText, which must stay alive and unchanged until the last call that uses this
    // key.
    key.path = withoutPath ? nullptr : pathText.c_str();
    // Taken before the call is chosen, so the state compared later includes what earlier calls of
    // the same input wrote.
    const DirectoryState before = configFiles();

    // Writing has two of the six draws; the other four kinds of call have one each.
    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            key.valueType = consumeValueType(input);
            key.defaultInteger = input.ConsumeIntegral<int32_t>();
            // Declared outside the call's arguments because key.defaultText points into it until
            // readValue returns.
            const std::string defaultText = input.ConsumeRandomLengthString(64);
            key.defaultText =
                input.ConsumeIntegralInRange(0, 15) == 15 ? nullptr : defaultText.c_str();
            readValue(module, key, "getValue");
            requireUnchanged(before, "getValue", pathText);
            break;
        }
        case 1:
        case 2: {
            ConfigValue value;
            std::memset(&value, 0, sizeof value);
            value.type = consumeValueType(input);
            const std::string text = consumeText(input);
            if (value.type == Integer) {
                value.integer = input.ConsumeIntegral<int32_t>();
            } else {
                value.text = input.ConsumeIntegralInRange(0, 31) == 31 ? nullptr : text.c_str();
            }
            Reports::clear();
            const ConfigStatus status = table.setValue(module, &key, &value);
            checkedStatus(status, Entry::setValue, "setValue", key.path);
            // Checked before the status is looked at, so a failed write may not leave a broken
            // file either.
            requireReadableFiles("setValue", pathText);
            if (status != CFG_OK) {
                requireUnchanged(before, "a failed setValue", pathText);
                // Leaves the switch and not the function, so the checkConfined call at the end
                // still runs.
                break;
            }
            if (value.type != Integer && value.type != Text) {
                break;
            }
            // Same section and path, but asking for the type just written. Should the read give
            // the default instead of the stored value, the Text comparison below notices it,
            // unless the written text is itself "(default)".
            ConfigKey readKey = key;
            readKey.valueType = value.type;
            readKey.defaultText = "(default)";
            ConfigValue read;
            std::memset(&read, 0, sizeof read);
            Reports::clear();
            const ConfigStatus readStatus = table.getValue(module, &readKey, &read);
            checkedStatus(readStatus, Entry::other, "getValue after setValue", key.path);
            // CFG_NOT_FOUND passes checkedStatus as a documented code, but straight after a
            // successful write it is a broken rule.
            if (readStatus != CFG_OK || read.type != value.type) {
                violated("a value written does not read back", pathText.substr(0, 200));
            }
            if (value.type == Integer && read.integer != value.integer) {
                violated("an integer written reads back as another", pathText.substr(0, 200));
            }
            if (value.type == Text) {
                // Copied first, since freeValue releases read.text before the comparison.
                const std::string stored = read.text;
                Reports::clear();
                checkStatus(table.freeValue(module, &read), Entry::other, "freeValue");
                const std::string written = value.text;  // up to the first NUL
                // Text that is not well-formed UTF-8 may come back altered; for it only the status
                // and the type are checked.
                if (isWellFormedUtf8(written) && stored != written) {
                    violated("a text written reads back as another", pathText.substr(0, 200));
                }
            }
            break;
        }
        case 3: {
            Reports::clear();
            const ConfigStatus status = table.deleteKey(module, &key);
            checkedStatus(status, Entry::other, "deleteKey", key.path);
            requireReadableFiles("deleteKey", pathText);
            if (status != CFG_OK) {
                requireUnchanged(before, "a failed deleteKey", pathText);
            }
            break;
        }
        case 4: {
            // Starts from a nonzero marker, so that flags left unwritten cannot pass for the valid
            // answer of no flags at all.
            int32_t flags = 0x5eed;
            Reports::clear();
            const ConfigStatus status = table.queryKey(module, &key, &flags);
            checkedStatus(status, Entry::other, "queryKey", key.path);
            // Zero, either flag or both are accepted; a bit outside the two is not.
            if (status == CFG_OK && (flags & ~(KEY_WRITABLE | KEY_EXISTS)) != 0) {
                violated("queryKey gave unknown flags", std::to_string(flags));
            }
            requireUnchanged(before, "queryKey", pathText);
            break;
        }
        default: {
            ConfigIteratorHandle iterator = nullptr;
            Reports::clear();
            const ConfigStatus status = table.openChildren(module, &key, &iterator);
            checkedStatus(status, Entry::other, "openChildren", key.path);
            if (status == CFG_OK) {
                // Bounds the nextChild calls of this whole walk, nested levels included, and so
                // the time one input can take.
                int budget = 200;
                walk(module, iterator, 0, budget);
                Reports::clear();
                checkStatus(table.closeChildren(iterator), Entry::other, "closeChildren");
            }
            requireUnchanged(before, "a walk", pathText);
            break;
        }
    }
    // Runs after each kind of call, reads included, so a stray file is blamed on the call that
    // made it.
    scratch().checkConfined(allowedNames());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Makes the directory before the first input, so that a failure to create it shows at startup,
    // and before the handler that deletes it is registered.
    scratch();
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Removes what the previous input left, fixtures included, and the loop below writes them
    // again. Without this a result would depend on the inputs run before it and could not be
    // repeated alone.
    scratch().clearExcept(lockNames());
    for (const auto& [name, content] : fixtureFiles()) {
        writeBytes(scratch().file(name), content.data(), content.size());
    }
    ConfigModuleHandle module = nullptr;
    Reports::clear();
    const ConfigStatus created = table.create(scratch().config().c_str(), Reports::report, &module);
    checkStatus(created, Entry::other, "create");
    // Stricter than checkStatus, which lets documented failures through: without a module none of
    // the calls below could run.
    if (created != CFG_OK) {
        violated("create failed over the fixture directory", statusText(created));
    }
    FuzzedDataProvider input(data, size);
    // At most 16 calls share one module and one directory, so a later call meets the effects of
    // earlier ones. An empty input only creates and destroys the module; one that runs out during
    // a call finishes it with the lowest choices.
    for (int call = 0; call < 16 && input.remaining_bytes() > 0; ++call) {
        runCall(module, input);
    }
    Reports::clear();
    checkStatus(table.destroy(module), Entry::other, "destroy");
    return 0;
}
