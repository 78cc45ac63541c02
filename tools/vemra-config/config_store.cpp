/*
 * Wraps the library's C entry tables in C++ calls that give values or optionals and raise
 * ToolFailure on failure. Entries whose status matters run through call(), which empties the one
 * report slot first; the library's callback fills the slot, and the fail functions turn it into a
 * message. ConfigStore owns the module, while ChildWalk and ChangeWatch own the iterator and watch
 * handles opened from it. A ChildWalk points back to its store, so it must not outlive it. Where
 * the second table is present it is preferred for opening and reading, and some operations exist
 * only there.
 */
#include "config_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "config_library.h"
#include "section_file.h"
#include "tool_failure.h"

namespace vemra_tool {

namespace {

// The library reports a failure by calling back before the entry returns; the tool uses one
// module on one thread, so one slot holds the text of the call in progress.
struct ReportSlot {
    // Kept apart from the text, because a callback with a null or empty message still counts as a
    // report.
    bool received = false;
    // The text could not be kept for want of memory.
    bool lost = false;
    std::string text;

    std::string message() const { return lost ? "out of memory" : text; }
};

ReportSlot reportSlot;

void keepReport(const char* message) {
    // Called from inside the library: nothing may leave it by an exception.
    reportSlot.received = true;
    try {
        reportSlot.text = message != nullptr ? message : "";
    } catch (...) {
        reportSlot.lost = true;
    }
}

// The context pointer goes unused, since the slot is global; the constructor registers this
// callback with a null context.
void keepContextReport(void*, ConfigStatus, const char* message) {
    keepReport(message);
}

// Empties the slot before the entry runs, so that a report from an earlier call cannot be taken
// for this one's. The other side of this is that a second call() erases the first one's report:
// code that needs it later must copy it before calling the library again.
template <typename Entry, typename... Arguments>
ConfigStatus call(Entry entry, Arguments... arguments) {
    reportSlot.received = false;
    reportSlot.lost = false;
    reportSlot.text.clear();
    return entry(arguments...);
}

// The wording for a failure that came without a report. Only the second table can name a status;
// with the first alone, the common ones are spelled out here and the rest print as a number.
std::string describeStatus(const VemraConfigModuleV2* table, ConfigStatus status) {
    if (table != nullptr) {
        return std::string("the library failed with ") + table->statusName(status);
    }
    switch (status) {
        case CFG_FAILED:
            return "the operation failed";
        case CFG_ACCESS_DENIED:
            return "access denied";
        case CFG_INVALID_ARGUMENT:
            return "invalid argument";
        case CFG_INVALID_VALUE:
            return "invalid value";
        default: {
            // The longest text is 20 characters, 8 hexadecimal digits and the NUL, 29 in all.
            char text[40];
            std::snprintf(text, sizeof text, "unexpected status 0x%08x",
                          static_cast<unsigned>(status));
            return text;
        }
    }
}

// The report text without what only the library's developers need: the origin in front
// ("DLLInterface $Revision: 1.2 $ 63: ") and the kind's prefix ("Error with arguments: ").
std::string describeReport(const std::string& report) {
    std::string text = report;
    const std::string::size_type revision = text.find(" $Revision: ");
    if (revision != std::string::npos) {
        // The marker is 12 characters long, so the search for the closing "$ " starts behind it
        // and cannot match the marker's own "$". For "DLLInterface $Revision: 1.2 $ 63: Error with
        // arguments: bad key", the ": " after 63 ends the origin, which leaves "Error with
        // arguments: bad key"; the loop below then leaves "bad key". If a part of the pattern is
        // missing, nothing is cut off the front.
        const std::string::size_type end = text.find("$ ", revision + 12);
        const std::string::size_type colon =
            end == std::string::npos ? std::string::npos : text.find(": ", end);
        if (colon != std::string::npos) {
            text.erase(0, colon + 2);
        }
    }
    for (const char* prefix : {"Error with arguments: ", "Could not access element: "}) {
        const std::string::size_type length = std::char_traits<char>::length(prefix);
        if (text.compare(0, length, prefix) == 0) {
            text.erase(0, length);
        }
    }
    return text;
}

// Sentinel for a value record that the library did not write.
constexpr int32_t untouchedType = -1;

// For the texts that are released with plain free(): the path from keyFile and an entry's content
// text. Other texts go back through the library's own free entries, and the two ways must not be
// mixed.
struct FreeText {
    void operator()(char* text) const noexcept { std::free(text); }
};

}  // namespace

// The store refers to the library without owning it, so the ConfigLibrary has to outlive the
// store.
ConfigStore::ConfigStore(const ConfigLibrary& library, std::string directory, uint32_t section)
    : library_(library),
      table_(library.table()),
      tableV2_(library.tableV2()),
      directory_(std::move(directory)),
      section_(section) {
    // Through the second table, a write changes what a read of the key finds (a named value
    // element included) and a key whose name no element can hold is created as one: what a
    // dump holds loads back as it was.
    ConfigStatus status = tableV2_ != nullptr
                              ? call(tableV2_->createWithOptions, directory_.c_str(),
                                     keepContextReport, nullptr, CFG_OPTION_WRITE_AS_READ, &module_)
                              : call(table_.create, directory_.c_str(), keepReport, &module_);
    if (status == CFG_NOT_FOUND) {
        throw ToolFailure(exitNotFound, "configuration directory not found: " + directory_);
    }
    if (status != CFG_OK) {
        // Without a report, failWithReport() could only say that no reason was given; the status
        // tells more.
        if (!reportSlot.received) {
            throw ToolFailure(exitFailure, describeStatus(tableV2_, status));
        }
        failWithReport(exitFailure, "");
    }
}

// Opens a module of its own on the same directory instead of sharing the handle, so that each
// store destroys just the module it created.
ConfigStore::ConfigStore(const ConfigStore& store, uint32_t section)
    : ConfigStore(store.library_, store.directory_, section) {}

ConfigStore::~ConfigStore() {
    table_.destroy(module_);
}

std::optional<std::string> ConfigStore::sectionFilePath() const {
    // The qualification reaches the free function; the bare name would find this member.
    return vemra_tool::sectionFilePath(tableV2_, directory_, section_);
}

bool ConfigStore::sectionFileMissing() const {
    const std::optional<std::string> path = sectionFilePath();
    // When no path is known the answer is false, so callers keep to the failure they have and do
    // not blame a missing file.
    return path && !fileExists(*path);
}

void ConfigStore::createSectionFile() {
    const VemraConfigModuleV2& table = tableV2("init");
    const ConfigStatus status = call(table.createSectionFile, module_, section_);
    if (status != CFG_OK) {
        throw ToolFailure(
            status == CFG_NOT_FOUND ? exitNotFound : exitFailure,
            reportSlot.received ? reportSlot.message() : describeStatus(tableV2_, status));
    }
}

// The hint is a command that can be run as printed: section 0 gives "vemra-config init", section 1
// gives "vemra-config --section shared init". If the path is unknown, the section's option text
// takes its place.
void ConfigStore::failSectionFileMissing() const {
    std::string start = "vemra-config";
    if (section_ != 0) {
        start += " --section shared";
    }
    throw ToolFailure(exitNotFound, sectionFilePath().value_or(sectionOption(section_)) +
                                        " does not exist (run \"" + start + " init\" to start it)");
}

// The gate to operations that only the second table offers. `command` opens the message, as in
// "watch needs a newer configuration library", so a caller passes words that read well there.
const VemraConfigModuleV2& ConfigStore::tableV2(const char* command) const {
    if (tableV2_ == nullptr) {
        throw ToolFailure(exitFailure, std::string(command) +
                                           " needs a newer configuration library (one with the "
                                           "table " VEMRA_CONFIG_TABLE_V2_SYMBOL ")");
    }
    return *tableV2_;
}

ConfigKey ConfigStore::keyOf(const std::string& key) const {
    ConfigKey record{};
    record.section = section_;
    // The record borrows the characters of `key`, so the string must live, unchanged, until the
    // library call that uses the record has returned. The fields not set here stay zero.
    record.path = key.c_str();
    return record;
}

// None has two meanings: the call failed, or it succeeded and left the record untouched. Callers
// therefore look at `status` before they look at the result.
std::optional<SettingValue> ConfigStore::readRecord(const ConfigKey& key, ConfigStatus& status) {
    ConfigValue value{};
    value.type = untouchedType;
    status = call(table_.getValue, module_, &key, &value);
    if (status != CFG_OK) {
        return std::nullopt;
    }
    switch (value.type) {
        case Integer:
            return SettingValue::ofInteger(value.integer);
        case Text: {
            // The text is the tool's to release, also when copying it fails.
            struct TextOwner {
                const VemraConfigModuleV1& table;
                ConfigModuleHandle module;
                ConfigValue& value;
                ~TextOwner() { table.freeValue(module, &value); }
            } owner{table_, module_, value};
            // The result is built before `owner` is destroyed, so the text is copied while it
            // still exists.
            return SettingValue::ofText(value.text);
        }
        case untouchedType:
            return std::nullopt;
        default:
            // Types other than integer and text, NoValue among them, give a default SettingValue:
            // the key is there but holds nothing to show.
            return SettingValue{};
    }
}

// None means that the key does not exist; other failures raise. The second table needs one call,
// the first may need two: a stored "007" comes back as the integer 7, and readExactText() then
// fetches "007".
std::optional<SettingValue> ConfigStore::read(const std::string& key) {
    if (tableV2_ != nullptr) {
        return readWithReading(key);
    }
    ConfigKey record = keyOf(key);
    record.valueType = Any;
    ConfigStatus status;
    std::optional<SettingValue> value = readRecord(record, status);
    if (status == CFG_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        fail(status, key);
    }
    // The reading for Any turns integer text into its number ("007" into 7); only the reading
    // for Text gives the text as stored. Only the latter can tell a missing key, though.
    if (value && value->kind == ValueKind::Integer) {
        return readExactText(key);
    }
    return value;
}

std::optional<SettingValue> ConfigStore::readWithReading(const std::string& key) {
    const ConfigKey record = keyOf(key);
    ConfigValueReading reading{};
    const ConfigStatus status = call(tableV2_->readValue, module_, &record, &reading);
    if (status == CFG_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        fail(status, key);
    }
    // The text is the tool's to release, also when copying it fails.
    struct ReadingOwner {
        const VemraConfigModuleV2& table;
        ConfigModuleHandle module;
        ConfigValueReading& reading;
        ~ReadingOwner() { table.freeReading(module, &reading); }
    } owner{*tableV2_, module_, reading};
    // The key was found, so the result is a default value and not none, which would mean a missing
    // key.
    if (reading.valueType != CFG_TEXT || reading.text == nullptr) {
        return SettingValue{};
    }
    SettingValue value = SettingValue::ofText(reading.text);
    // The number is taken over only when the library sets this flag; without it, the integer field
    // is ignored and the text stands alone.
    if ((reading.reading & CFG_READING_CANONICAL) != 0) {
        value.canonical = reading.integer;
    }
    return value;
}

std::optional<SettingValue> ConfigStore::readExactText(const std::string& key) {
    ConfigKey record = keyOf(key);
    record.valueType = Text;
    // Only a key that vanished since it was read gets this default.
    record.defaultText = "";
    ConfigStatus status;
    std::optional<SettingValue> value = readRecord(record, status);
    if (status != CFG_OK) {
        fail(status, key);
    }
    return value;
}

std::optional<int32_t> ConfigStore::readInteger(const std::string& key) {
    ConfigKey record = keyOf(key);
    record.valueType = Integer;
    ConfigStatus status;
    std::optional<SettingValue> value = readRecord(record, status);
    if (status != CFG_OK) {
        fail(status, key);
    }
    // Reached only with CFG_OK: either the library left the record untouched or it gave another
    // kind. Both mean that there is no integer to return, which is not a failure here.
    if (!value || value->kind != ValueKind::Integer) {
        return std::nullopt;
    }
    return value->integer;
}

// The kind of the fallback also decides which type is asked for: an integer fallback requests an
// integer, and other kinds request text. The record borrows the fallback's text until the call
// returns.
SettingValue ConfigStore::readOrDefault(const std::string& key, const SettingValue& fallback) {
    ConfigKey record = keyOf(key);
    if (fallback.kind == ValueKind::Integer) {
        record.valueType = Integer;
        record.defaultInteger = fallback.integer;
    } else {
        record.valueType = Text;
        record.defaultText = fallback.text.c_str();
    }
    ConfigStatus status;
    std::optional<SettingValue> value = readRecord(record, status);
    if (status == CFG_NOT_FOUND) {
        failNotFound(key);
    }
    if (status != CFG_OK) {
        fail(status, key);
    }
    // The call succeeded but the library wrote nothing into the record, so neither a stored value
    // nor the fallback can be given.
    if (!value) {
        throw ToolFailure(exitFailure, "the value of " + key + " is not an integer");
    }
    return *value;
}

// The stored record borrows the value's text for the length of the call. Kind None writes NoValue
// to the key, whereas remove() deletes the key.
void ConfigStore::write(const std::string& key, const SettingValue& value) {
    const ConfigKey record = keyOf(key);
    ConfigValue stored{};
    switch (value.kind) {
        case ValueKind::Integer:
            stored.type = Integer;
            stored.integer = value.integer;
            break;
        case ValueKind::Text:
            stored.type = Text;
            stored.text = value.text.c_str();
            break;
        case ValueKind::None:
            stored.type = NoValue;
            break;
    }
    ConfigStatus status = call(table_.setValue, module_, &record, &stored);
    if (status != CFG_OK) {
        fail(status, key);
    }
}

void ConfigStore::remove(const std::string& key) {
    const ConfigKey record = keyOf(key);
    ConfigStatus status = call(table_.deleteKey, module_, &record);
    if (status != CFG_OK) {
        fail(status, key);
    }
}

int32_t ConfigStore::query(const std::string& key) {
    const ConfigKey record = keyOf(key);
    int32_t flags = 0;
    ConfigStatus status = call(table_.queryKey, module_, &record, &flags);
    // fail() raises on each of its paths, so the flags are returned only after a successful call.
    if (status != CFG_OK) {
        fail(status, key);
    }
    return flags;
}

std::optional<ChildWalk> ConfigStore::children(const std::string& key) {
    const ConfigKey record = keyOf(key);
    ConfigIteratorHandle iterator = nullptr;
    ConfigStatus status = call(table_.openChildren, module_, &record, &iterator);
    // A missing key gives none, so the caller can tell it from a key whose walk ends at once.
    if (status == CFG_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        fail(status, key);
    }
    return ChildWalk(*this, iterator);
}

std::optional<ChildWalk> ConfigStore::sectionKeys() {
    const VemraConfigModuleV2& table = tableV2("listing a section");
    ConfigIteratorHandle iterator = nullptr;
    ConfigStatus status = call(table.openSection, module_, section_, &iterator);
    if (status == CFG_NOT_FOUND) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        fail(status, "");
    }
    // The walk takes over the iterator and closes it, through the same path as one opened by
    // children().
    return ChildWalk(*this, iterator);
}

void ConfigStore::requireConfigurationFiles() {
    if (tableV2_ == nullptr) {
        return;
    }
    // Looks at the store's own section first, then at the other; 1 - section_ turns 0 into 1 and 1
    // into 0, which holds only while there are just these two sections. One section with files is
    // enough.
    for (uint32_t section : {section_, 1 - section_}) {
        ConfigIteratorHandle iterator = nullptr;
        // A section that fails for another reason has files: the command's own call reports
        // the failure.
        if (call(tableV2_->openSection, module_, section, &iterator) != CFG_NOT_FOUND) {
            // The section was opened only to see whether it can be, so the iterator is closed
            // again at once; it stays null when the opening failed.
            if (iterator != nullptr) {
                tableV2_->closeChildren(iterator);
            }
            return;
        }
    }
    // A section file that is there and cannot be read is no missing configuration.
    for (uint32_t section : {section_, 1 - section_}) {
        // sectionFileMissing() and keyFile() work on their store's own section, so each section
        // gets a temporary store. keyFile("") is called for its exception: it raises if the
        // library cannot make sense of the file, and its result is dropped.
        ConfigStore other(*this, section);
        if (!other.sectionFileMissing()) {
            other.keyFile("");
        }
    }
    throw ToolFailure(exitNotFound, "no configuration files in " + directory_ +
                                        " (run \"vemra-config init\" to start one)");
}

// Sends the changes to the library as one batch in a single call. The records borrow keys and
// texts from `changes`, which therefore has to stay unchanged until applyChanges returns. An empty
// list succeeds without that call, but still needs the second table.
void ConfigStore::apply(const std::vector<SettingChange>& changes) {
    const VemraConfigModuleV2& table = tableV2("load");
    std::vector<ConfigChange> batch;
    batch.reserve(changes.size());
    for (const SettingChange& change : changes) {
        ConfigChange record{};
        record.key = keyOf(change.key);
        record.operation = change.remove ? CFG_CHANGE_DELETE : CFG_CHANGE_SET;
        switch (change.value.kind) {
            case ValueKind::Integer:
                record.value.type = Integer;
                record.value.integer = change.value.integer;
                break;
            case ValueKind::Text:
                record.value.type = Text;
                record.value.text = change.value.text.c_str();
                break;
            case ValueKind::None:
                record.value.type = NoValue;
                break;
        }
        batch.push_back(record);
    }
    if (batch.empty()) {
        return;
    }
    ConfigStatus status = call(table.applyChanges, module_, batch.data(), batch.size());
    if (status == CFG_OK) {
        return;
    }
    // Checked before anything else, because only this message tells the user how to start the
    // section.
    if ((status == CFG_FAILED || status == CFG_NOT_FOUND) && sectionFileMissing()) {
        failSectionFileMissing();
    }
    // A file that is no configuration document fails a batch as a missing file or a refused
    // key; which file, and why, is told by the files of the keys.
    const std::string report = reportSlot.received ? reportSlot.message() : std::string();
    std::set<std::string> files;
    for (const SettingChange& change : changes) {
        // The lookup is made for its exception: keyFile() raises at the first file that it cannot
        // accept, and that replaces the general message. The set only limits the work: the loop
        // ends at the 65th distinct file, while further keys of a file already seen do not count.
        if (std::optional<std::string> file = keyFile(change.key)) {
            if (files.insert(*file).second && files.size() > 64) {
                break;
            }
        }
    }
    // failWithReport() reads the slot, so the copied report is put back after the lookups.
    reportSlot.received = !report.empty();
    reportSlot.text = report;
    if (!reportSlot.received) {
        throw ToolFailure(status == CFG_NOT_FOUND ? exitNotFound : exitFailure,
                          "the changes were refused: " + describeStatus(tableV2_, status));
    }
    // A refused argument or value is the fault of the input and exits as a usage error; other
    // statuses exit as a plain failure.
    failWithReport(
        status == CFG_INVALID_ARGUMENT || status == CFG_INVALID_VALUE ? exitUsage : exitFailure,
        "the changes were refused: ");
}

ChangeWatch ConfigStore::watch(const std::string& key) {
    const VemraConfigModuleV2& table = tableV2("watch");
    const ConfigKey record = keyOf(key);
    ConfigWatchHandle handle = nullptr;
    ConfigStatus status = call(table.openWatch, module_, &record, &handle);
    if (status != CFG_OK) {
        fail(status, key);
    }
    // The object is built directly in the caller's place, without a copy or move, so the handle is
    // closed once.
    return ChangeWatch(table, handle);
}

// Serves both as a lookup and as a check: none when the second table is absent or the library
// finds no file, a ToolFailure for other failures. It must not report through fail(), which itself
// calls keyFile() and could recurse without end.
std::optional<std::string> ConfigStore::keyFile(const std::string& key) {
    if (tableV2_ == nullptr) {
        return std::nullopt;
    }
    const ConfigKey record = keyOf(key);
    char* path = nullptr;
    const ConfigStatus status = call(tableV2_->keyFile, module_, &record, &path);
    if (status == CFG_OK) {
        // Ownership is taken before the copy, so the path is released even if making the string
        // throws.
        std::unique_ptr<char, FreeText> owner(path);
        return std::string(path);
    }
    if (status == CFG_NOT_FOUND) {
        return std::nullopt;
    }
    failWithReport(status == CFG_INVALID_ARGUMENT ? exitUsage : exitFailure, "");
}

// Raises from the report now in the slot, so no other call() may come between the failure and this
// one. With the context "the changes were refused: " and the report "Error with arguments: bad
// key", the message is "the changes were refused: bad key"; the uncut report travels along as the
// third argument.
void ConfigStore::failWithReport(int exitStatus, const std::string& context) {
    const std::string report = reportSlot.received ? reportSlot.message() : std::string();
    std::string message =
        report.empty() ? std::string("the library gave no reason") : describeReport(report);
    throw ToolFailure(exitStatus, context + message, report);
}

// Goes from the widest cause to the narrowest: the section's file, the file of the key, then the
// key. Each step raises when it applies, so "key not found" is reached only after keyFile() has
// given a path.
void ConfigStore::failNotFound(const std::string& key) {
    if (sectionFileMissing()) {
        failSectionFileMissing();
    }
    // The library does not say why it found nothing; its key file entry tells a missing key
    // from a file that is no configuration document, and says what is wrong with it.
    if (!keyFile(key)) {
        throw ToolFailure(exitNotFound, "the configuration file of " + key + " does not exist");
    }
    throw ToolFailure(exitNotFound, "key not found: " + key);
}

// Turns a failed call on `key` into the most telling ToolFailure and does not return. The order
// matters: missing things come first, then an unusable file, which keyFile() raises for, then a
// refused argument, and last the general failure.
void ConfigStore::fail(ConfigStatus status, const std::string& key) {
    if (status == CFG_NOT_FOUND) {
        failNotFound(key);
    }
    // A key of a section without its own file fails as a file-system error; for the user it
    // is a directory that was never started.
    if (status == CFG_FAILED && sectionFileMissing()) {
        failSectionFileMissing();
    }
    // A file that is no configuration document fails writes as a refused argument: the file
    // is what the user must hear of.
    const std::string report = reportSlot.received ? reportSlot.message() : std::string();
    const std::optional<std::string> file = keyFile(key);
    reportSlot.received = !report.empty();
    reportSlot.text = report;
    // Stands before the test for a missing report, so that a refusal keeps its usage exit status
    // even without one. The message then reads "the library refuses KEY: the library gave no
    // reason".
    if (status == CFG_INVALID_ARGUMENT || status == CFG_INVALID_VALUE) {
        failWithReport(exitUsage, "the library refuses " + key + ": ");
    }
    if (!reportSlot.received) {
        throw ToolFailure(exitFailure, describeStatus(tableV2_, status));
    }
    // Every failure names the file it met, also where the library's text does not.
    const std::string description = describeReport(report);
    // The path goes in front only if the description does not contain it already, so the message
    // does not name the file twice.
    if (file && description.find(*file) == std::string::npos) {
        failWithReport(exitFailure, *file + ": ");
    }
    failWithReport(exitFailure, "");
}

// The counterpart of fail() for a walk: there is no key to look up, so the message rests on the
// report or, without one, on the status.
void ConfigStore::failIteration(ConfigStatus status) {
    if (!reportSlot.received) {
        throw ToolFailure(exitFailure, describeStatus(tableV2_, status));
    }
    failWithReport(exitFailure, "");
}

ChildWalk::ChildWalk(ConfigStore& store, ConfigIteratorHandle iterator)
    : store_(&store), iterator_(iterator) {}

// The source is left with a null iterator, which its destructor skips. Without this, returning a
// walk inside an optional would close the iterator while the new walk still uses it.
ChildWalk::ChildWalk(ChildWalk&& other) noexcept
    : store_(other.store_), iterator_(std::exchange(other.iterator_, nullptr)) {}

ChildWalk::~ChildWalk() {
    if (iterator_ != nullptr) {
        store_->table_.closeChildren(iterator_);
    }
}

std::optional<ChildEntry> ChildWalk::next() {
    const VemraConfigModuleV1& table = store_->table_;
    ConfigKey entry{};
    entry.valueType = Any;
    ConfigStatus status = call(table.nextChild, iterator_, &entry);
    // This status is the normal end of the walk, not a failure.
    if (status == CFG_NO_MORE_CHILDREN) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        store_->failIteration(status);
    }
    // Both texts are the tool's to release, whatever happens below.
    std::unique_ptr<char, FreeText> text(entry.contentText);
    struct PathOwner {
        const VemraConfigModuleV1& table;
        ConfigIteratorHandle iterator;
        ConfigKey& entry;
        ~PathOwner() { table.freeEntry(iterator, &entry); }
    } pathOwner{table, iterator_, entry};

    ChildEntry child;
    child.key = entry.path;
    // An entry without text leaves child.text at its default, and a null pointer never reaches the
    // string constructor.
    if (text != nullptr) {
        child.text = std::string(text.get());
    }
    return child;
}

// Asks about the entry the iterator stands on, so it belongs after a next() that gave one.
bool ChildWalk::currentHasChildren() {
    uint8_t hasChildren = 0;
    ConfigStatus status = call(store_->table_.currentHasChildren, iterator_, &hasChildren);
    if (status != CFG_OK) {
        store_->failIteration(status);
    }
    return hasChildren != 0;
}

ChildWalk ChildWalk::currentChildren() {
    ConfigIteratorHandle children = nullptr;
    ConfigStatus status = call(store_->table_.openCurrentChildren, iterator_, &children);
    if (status != CFG_OK) {
        store_->failIteration(status);
    }
    // The children get an iterator of their own, owned by the new walk; this walk keeps its own
    // and can go on with next() afterwards.
    return ChildWalk(*store_, children);
}

ChangeWatch::ChangeWatch(const VemraConfigModuleV2& table, ConfigWatchHandle watch)
    : table_(table), watch_(watch) {}

// A watch has no store to report through, so this builds the ToolFailure itself: the shortened
// report as the message with the full one beside it, or the name of the status if there was no
// report.
void ChangeWatch::failChange(ConfigStatus status) {
    const std::string report = reportSlot.received ? reportSlot.message() : std::string();
    throw ToolFailure(exitFailure,
                      report.empty() ? describeStatus(&table_, status) : describeReport(report),
                      report);
}

ChangeWatch::~ChangeWatch() {
    table_.closeWatch(watch_);
}

int ChangeWatch::descriptor() {
    int descriptor = -1;
    ConfigStatus status = call(table_.watchDescriptor, watch_, &descriptor);
    if (status != CFG_OK) {
        failChange(status);
    }
    return descriptor;
}

std::optional<KeyChange> ChangeWatch::next() {
    ConfigKeyChange change{};
    ConfigStatus status = call(table_.nextChange, watch_, &change);
    // The status that ends a walk over children also means here that there is no further change to
    // give.
    if (status == CFG_NO_MORE_CHILDREN) {
        return std::nullopt;
    }
    if (status != CFG_OK) {
        failChange(status);
    }
    // The texts are the tool's to release, also when copying them fails.
    struct ChangeOwner {
        const VemraConfigModuleV2& table;
        ConfigWatchHandle watch;
        ConfigKeyChange& change;
        ~ChangeOwner() { table.freeChange(watch, &change); }
    } owner{table_, watch_, change};
    KeyChange result;
    // A std::string must not be made from a null pointer, so a change without a path gets an empty
    // key.
    result.key = change.path != nullptr ? change.path : "";
    result.change = change.change;
    // With no text, result.value keeps its default, which keeps such a change apart from one whose
    // text is empty.
    if (change.text != nullptr) {
        result.value = SettingValue::ofText(change.text);
    }
    return result;
}

}  // namespace vemra_tool
