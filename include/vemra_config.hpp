/*
 * vemra_config.hpp - a header-only C++17 interface over the second entry table of
 * vemra_config.h.
 *
 *   vemra::Config config("/etc/myapp/config");
 *   int top = config.value_or(vemra::Section::personal, "Printing/Margins/Top", 10);
 *   config.change(vemra::Section::personal).set("Printing/Duplex", true).erase("Old").apply();
 *
 * Conventions:
 *
 *  1. Everything lives in namespace vemra; the only global names are those of vemra_config.h.
 *  2. The table is either the linked one (link libvemra_config; vemra::Config(directory)) or
 *     one loaded with dlopen (vemra::Library::load(); vemra::Config(library, directory)). A
 *     loaded library stays loaded while any object made from it lives.
 *  3. Every failed call throws a vemra::Error naming the entry that failed, with its status
 *     and the library's own report text (empty for the not-found kind, which the library
 *     never reports). The subclass tells the kind: InvalidArgument is a fault of the caller
 *     (a refused key or value, a closed Config), the others are conditions of the
 *     configuration files at run time (NotFound, AccessDenied, Failed).
 *  4. Reads do not throw for a missing key: they give an empty optional.
 *  5. Texts are UTF-8 std::strings. A path or value holding a NUL character is refused with
 *     InvalidArgument rather than cut short at the NUL.
 *  6. A Config and the ranges and batches made from it are used from one thread at a time; a
 *     watch may be used on another thread than its Config (one thread at a time, too). Ranges
 *     and watches stay usable after their Config is closed; batches do not.
 */
#ifndef VEMRA_CONFIG_HPP
#define VEMRA_CONFIG_HPP

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vemra_config.h"

namespace vemra {

// The two sections of a configuration directory.
enum class Section : std::uint32_t { personal = 0, shared = 1 };

// A failed call. what() reads "<entry>: <report text or status name>".
class Error : public std::runtime_error {
  public:
    Error(std::string entry, ConfigStatus status, std::string statusName, std::string report)
        : std::runtime_error(entry + ": " + (report.empty() ? statusName : report)),
          entry_(std::move(entry)),
          status_(status),
          statusName_(std::move(statusName)),
          report_(std::move(report)) {}

    // The entry of the table that failed ("setValue"), or the step of this interface
    // ("dlopen", "Config") that did.
    const std::string& entry() const noexcept { return entry_; }
    ConfigStatus status() const noexcept { return status_; }
    // "CFG_NOT_FOUND", ...
    const std::string& statusName() const noexcept { return statusName_; }
    // The library's report text; empty when the library reported nothing.
    const std::string& report() const noexcept { return report_; }
    // True for a fault of the caller (a refused argument), false for a run-time condition.
    bool isLogicError() const noexcept {
        return status_ == CFG_INVALID_ARGUMENT || status_ == CFG_INVALID_VALUE;
    }

  private:
    std::string entry_;
    ConfigStatus status_;
    std::string statusName_;
    std::string report_;
};

// The directory, file or key does not exist.
class NotFound : public Error {
    using Error::Error;
};
// The call was refused: a null or closed handle, a key or value the library refuses.
class InvalidArgument : public Error {
    using Error::Error;
};
// Access to an element was refused.
class AccessDenied : public Error {
    using Error::Error;
};
// Any other failure: input/output, a lock time-out, a full disk, memory.
class Failed : public Error {
    using Error::Error;
};

// A stored value: monostate for a key that exists without a value, an integer where the
// stored text is the canonical form of a 32-bit integer ("42", "-7"; not "007" or "+7"), else
// the text. The library decides which (readValue); see Reading.
using Value = std::variant<std::monostate, std::int32_t, std::string>;

// A stored value with its integer reading, as the library's readValue gives them together.
struct Reading {
    // False for a key that exists without a value.
    bool hasValue = false;
    // The stored text; empty for a key without a value.
    std::string text;
    // The number the library reads from the text (an optional sign and decimal digits,
    // saturated to 32 bits), when it reads one.
    std::optional<std::int32_t> integer;
    // The text is the canonical form of *integer: the value is that integer.
    bool isCanonicalInteger = false;
};

namespace detail {

inline const char* statusNameOf(ConfigStatus status) noexcept {
    switch (status) {
        case CFG_OK:
            return "CFG_OK";
        case CFG_NO_MORE_CHILDREN:
            return "CFG_NO_MORE_CHILDREN";
        case CFG_FAILED:
            return "CFG_FAILED";
        case CFG_NOT_FOUND:
            return "CFG_NOT_FOUND";
        case CFG_ACCESS_DENIED:
            return "CFG_ACCESS_DENIED";
        case CFG_INVALID_ARGUMENT:
            return "CFG_INVALID_ARGUMENT";
        case CFG_INVALID_VALUE:
            return "CFG_INVALID_VALUE";
        default:
            return "unknown status";
    }
}

[[noreturn]] inline void raise(std::string entry, ConfigStatus status, std::string report = {}) {
    std::string name = statusNameOf(status);
    switch (status) {
        case CFG_NOT_FOUND:
            throw NotFound(std::move(entry), status, std::move(name), std::move(report));
        case CFG_ACCESS_DENIED:
            throw AccessDenied(std::move(entry), status, std::move(name), std::move(report));
        case CFG_INVALID_ARGUMENT:
        case CFG_INVALID_VALUE:
            throw InvalidArgument(std::move(entry), status, std::move(name), std::move(report));
        default:
            throw Failed(std::move(entry), status, std::move(name), std::move(report));
    }
}

inline bool failed(ConfigStatus status) noexcept {
    return (status & 0x80000000u) != 0;
}

// The report texts of one module, received through the context report function. Shared by the
// module's Config and every range and watch made from it, since those keep reporting to it
// after the Config is closed. A watch may be drained on another thread than its Config's, so
// each thread's report is kept apart: the library reports on the calling thread, before the
// failing entry returns.
struct Reports {
    struct Report {
        std::thread::id thread;
        ConfigStatus status = CFG_OK;
        std::string message;
    };
    std::mutex mutex;
    // The report of each thread inside a call of this module; rarely more than one.
    std::vector<Report> reports;

    static void receive(void* context, ConfigStatus status, const char* message) noexcept {
        auto* self = static_cast<Reports*>(context);
        try {
            const std::lock_guard<std::mutex> lock(self->mutex);
            Report& report = self->reportOf(std::this_thread::get_id());
            report.status = status;
            try {
                report.message = message != nullptr ? message : "";
            } catch (...) {
                // Out of memory: the status alone still reaches the caller.
                report.message.clear();
            }
        } catch (...) {
            // No slot for the report: the status alone still reaches the caller.
        }
    }

    // Forgets what this thread's earlier calls reported.
    void clear() noexcept {
        try {
            const std::lock_guard<std::mutex> lock(mutex);
            forget(std::this_thread::get_id());
        } catch (...) {
        }
    }

    // Throws the Error for a failed `status` of `entry`, with the text this thread's call
    // reported for it.
    [[noreturn]] void raise(const char* entry, ConfigStatus failure) {
        std::string report;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const std::thread::id thread = std::this_thread::get_id();
            for (Report& candidate : reports) {
                if (candidate.thread == thread && candidate.status == failure) {
                    report = std::move(candidate.message);
                }
            }
            forget(thread);
        }
        detail::raise(entry, failure, std::move(report));
    }

    // Calls `call`, and throws when it fails.
    template <class Call>
    ConfigStatus check(const char* entry, Call call) {
        clear();
        const ConfigStatus status = call();
        if (failed(status)) {
            raise(entry, status);
        }
        return status;
    }

  private:
    Report& reportOf(std::thread::id thread) {
        for (Report& report : reports) {
            if (report.thread == thread) {
                return report;
            }
        }
        reports.push_back(Report{thread, CFG_OK, {}});
        return reports.back();
    }

    void forget(std::thread::id thread) noexcept {
        for (auto report = reports.begin(); report != reports.end(); ++report) {
            if (report->thread == thread) {
                reports.erase(report);
                return;
            }
        }
    }
};

// Refuses texts that the C interface would cut short at a NUL character.
inline std::string terminated(std::string_view text, const char* entry) {
    if (text.find('\0') != std::string_view::npos) {
        detail::raise(entry, CFG_INVALID_ARGUMENT, "a text holds a NUL character");
    }
    return std::string(text);
}

// A value record with the text it points into.
struct StoredValue {
    std::int32_t type = ::CFG_NO_VALUE;
    std::int32_t integer = 0;
    std::string text;

    ConfigValue record() const {
        ConfigValue value{};
        value.type = type;
        if (type == ::CFG_INTEGER) {
            value.integer = integer;
        } else if (type == ::CFG_TEXT) {
            value.text = text.c_str();
        }
        return value;
    }
};

template <class T>
constexpr bool isCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

inline StoredValue storedValue(bool value, const char*) {
    StoredValue stored;
    stored.type = ::CFG_INTEGER;
    stored.integer = value ? 1 : 0;
    return stored;
}

inline StoredValue storedValue(std::nullopt_t, const char*) {
    return StoredValue{};
}

inline StoredValue storedValue(std::string_view value, const char* entry) {
    StoredValue stored;
    stored.type = ::CFG_TEXT;
    stored.text = terminated(value, entry);
    return stored;
}

inline StoredValue storedValue(const std::string& value, const char* entry) {
    return storedValue(std::string_view(value), entry);
}

inline StoredValue storedValue(const char* value, const char* entry) {
    if (value == nullptr) {
        detail::raise(entry, CFG_INVALID_ARGUMENT, "a null text");
    }
    return storedValue(std::string_view(value), entry);
}

template <
    class T,
    std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !isCharacter<T>, int> = 0>
StoredValue storedValue(T value, const char* entry) {
    // Compared as the wider of the two types, so no sign or width conversion decides it.
    if constexpr (std::is_signed_v<T>) {
        if (static_cast<std::intmax_t>(value) < std::numeric_limits<std::int32_t>::min() ||
            static_cast<std::intmax_t>(value) > std::numeric_limits<std::int32_t>::max()) {
            detail::raise(entry, CFG_INVALID_ARGUMENT, "the integer does not fit 32 bits");
        }
    } else if (static_cast<std::uintmax_t>(value) >
               static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
        detail::raise(entry, CFG_INVALID_ARGUMENT, "the integer does not fit 32 bits");
    }
    StoredValue stored;
    stored.type = ::CFG_INTEGER;
    stored.integer = static_cast<std::int32_t>(value);
    return stored;
}

// The table in use and, for a loaded library, the handle that keeps it loaded.
struct Table {
    const VemraConfigModuleV2* entries = nullptr;
    std::shared_ptr<void> library;
};

// An open module; the handle is null once it is closed.
struct Module {
    Table table;
    std::shared_ptr<Reports> reports;
    ConfigModuleHandle handle = nullptr;

    Module(Table table, std::shared_ptr<Reports> reports, ConfigModuleHandle handle)
        : table(std::move(table)), reports(std::move(reports)), handle(handle) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() { close(); }

    ConfigStatus close() noexcept {
        ConfigStatus status = CFG_OK;
        if (handle != nullptr) {
            status = table.entries->destroy(handle);
            handle = nullptr;
        }
        return status;
    }

    ConfigModuleHandle open(const char* entry) const {
        if (handle == nullptr) {
            detail::raise(entry, CFG_INVALID_ARGUMENT, "the configuration is closed");
        }
        return handle;
    }
};

// A key record over a path that lives as long as the record is used.
inline ConfigKey keyRecord(Section section, const std::string& path, std::int32_t valueType) {
    ConfigKey key{};
    key.section = static_cast<std::uint32_t>(section);
    key.path = path.c_str();
    key.valueType = valueType;
    return key;
}

// An open iterator of the library.
struct Iterator {
    Table table;
    std::shared_ptr<Reports> reports;
    ConfigIteratorHandle handle = nullptr;

    Iterator(Table table, std::shared_ptr<Reports> reports, ConfigIteratorHandle handle)
        : table(std::move(table)), reports(std::move(reports)), handle(handle) {}
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() { table.entries->closeChildren(handle); }
};

}  // namespace detail

// The library that serves the table: the linked one, or one loaded with dlopen.
class Library {
  public:
    // The table of the library this program is linked with.
    static Library linked() { return Library(&Vemra_Config_Module_V2, nullptr); }

    // Loads `file` with dlopen (a path, or a name the loader looks up) and takes its second
    // table. Throws Failed when the library cannot be loaded or has no second table.
    static Library load(const std::string& file = "libvemra_config.so.1") {
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            detail::raise("dlopen", CFG_FAILED, why != nullptr ? why : file);
        }
        std::shared_ptr<void> library(handle, [](void* loaded) { ::dlclose(loaded); });
        const void* symbol = ::dlsym(handle, VEMRA_CONFIG_TABLE_V2_SYMBOL);
        if (symbol == nullptr) {
            detail::raise("dlsym", CFG_FAILED, file + " has no " VEMRA_CONFIG_TABLE_V2_SYMBOL);
        }
        return Library(static_cast<const VemraConfigModuleV2*>(symbol), std::move(library));
    }

    // The raw table, for what this interface does not cover.
    const VemraConfigModuleV2& table() const noexcept { return *table_.entries; }
    // The library's version, "major.minor.patch".
    std::string version() const { return table_.entries->version(); }
    // The name of a status code ("CFG_NOT_FOUND", ...).
    std::string statusName(ConfigStatus status) const { return table_.entries->statusName(status); }

  private:
    friend class Config;
    Library(const VemraConfigModuleV2* entries, std::shared_ptr<void> library)
        : table_{entries, std::move(library)} {}

    detail::Table table_;
};

class Children;

// One child reported by a Children range.
class Entry {
  public:
    // The key path, to be passed back as the key of any call ("Printing/Margins").
    const std::string& path() const noexcept { return path_; }
    // The last segment of the path.
    std::string_view name() const noexcept {
        const std::string::size_type slash = path_.rfind('/');
        return slash == std::string::npos ? std::string_view(path_)
                                          : std::string_view(path_).substr(slash + 1);
    }
    // The section of the file that holds the child.
    Section section() const noexcept { return section_; }
    // The child's text content, when it has any.
    const std::optional<std::string>& content() const noexcept { return content_; }
    // False when the child holds neither a value nor text.
    bool hasValue() const noexcept { return hasValue_; }
    bool hasChildren() const noexcept { return children_ != nullptr; }
    // The children of this child; an empty range when it has none.
    inline Children children() const;

  private:
    friend class Children;
    std::string path_;
    Section section_ = Section::personal;
    std::optional<std::string> content_;
    bool hasValue_ = true;
    std::shared_ptr<detail::Iterator> children_;
};

// The children of a key, in document order, as an input range: walked once.
//
//   for (const vemra::Entry& entry : config.children(vemra::Section::personal, "Printing"))
//       for (const vemra::Entry& child : entry.children()) ...
class Children {
  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        iterator() = default;
        const Entry& operator*() const noexcept { return range_->current_; }
        const Entry* operator->() const noexcept { return &range_->current_; }
        iterator& operator++() {
            if (!range_->advance()) {
                range_ = nullptr;
            }
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const noexcept { return range_ == other.range_; }
        bool operator!=(const iterator& other) const noexcept { return range_ != other.range_; }

      private:
        friend class Children;
        explicit iterator(Children* range) : range_(range) {}
        Children* range_ = nullptr;
    };

    Children() = default;
    explicit Children(std::shared_ptr<detail::Iterator> iterator)
        : iterator_(std::move(iterator)) {}
    // Moving keeps a walk going; a copy would share the library's iterator with it.
    Children(Children&&) noexcept = default;
    Children& operator=(Children&&) noexcept = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Reports the first child; the range is walked once.
    iterator begin() {
        if (!started_) {
            started_ = true;
            if (advance()) {
                return iterator(this);
            }
        }
        return end();
    }
    iterator end() noexcept { return iterator(); }

    // Every entry that is left, in a vector.
    std::vector<Entry> entries() {
        std::vector<Entry> all;
        for (const Entry& entry : *this) {
            all.push_back(entry);
        }
        return all;
    }

  private:
    bool advance() {
        if (iterator_ == nullptr) {
            return false;
        }
        const VemraConfigModuleV2& table = *iterator_->table.entries;
        detail::Reports& reports = *iterator_->reports;
        ConfigKey record{};
        record.valueType = ::CFG_ANY;
        const ConfigStatus status =
            reports.check("nextChild", [&] { return table.nextChild(iterator_->handle, &record); });
        if (status == CFG_NO_MORE_CHILDREN) {
            iterator_.reset();
            return false;
        }
        // The library's texts are released before anything below can throw.
        std::unique_ptr<char, void (*)(char*)> content(record.contentText,
                                                       [](char* text) { std::free(text); });
        struct PathOwner {
            const VemraConfigModuleV2& table;
            ConfigKey& record;
            ~PathOwner() { table.freeEntry(&record, &record); }
        } pathOwner{table, record};

        Entry entry;
        entry.path_ = record.path != nullptr ? record.path : "";
        entry.section_ = static_cast<Section>(record.section);
        if (content != nullptr) {
            entry.content_ = std::string(content.get());
        }
        entry.hasValue_ = record.valueType != ::CFG_NO_VALUE;
        std::uint8_t hasChildren = 0;
        reports.check("currentHasChildren",
                      [&] { return table.currentHasChildren(iterator_->handle, &hasChildren); });
        if (hasChildren != 0) {
            ConfigIteratorHandle children = nullptr;
            reports.check("openCurrentChildren",
                          [&] { return table.openCurrentChildren(iterator_->handle, &children); });
            try {
                entry.children_ = std::make_shared<detail::Iterator>(iterator_->table,
                                                                     iterator_->reports, children);
            } catch (...) {
                table.closeChildren(children);
                throw;
            }
        }
        current_ = std::move(entry);
        return true;
    }

    std::shared_ptr<detail::Iterator> iterator_;
    Entry current_;
    bool started_ = false;
};

inline Children Entry::children() const {
    return Children(children_);
}

// One change reported by a Watch.
struct Change {
    enum class Kind { added = CFG_KEY_ADDED, changed = CFG_KEY_CHANGED, removed = CFG_KEY_REMOVED };
    Kind kind = Kind::changed;
    Section section = Section::personal;
    std::string path;
    // The value now held, as stored; empty when the key was removed or holds no value.
    std::optional<std::string> text;
};

// A watch over a key's subtree. Put descriptor() into an event loop; when it polls readable,
// changes() gives what changed since the last call.
class Watch {
  public:
    Watch(Watch&& other) noexcept
        : table_(std::move(other.table_)),
          reports_(std::move(other.reports_)),
          handle_(std::exchange(other.handle_, nullptr)) {}
    Watch& operator=(Watch&& other) noexcept {
        if (this != &other) {
            close();
            table_ = std::move(other.table_);
            reports_ = std::move(other.reports_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(); }

    // The descriptor that polls readable when something below the key may have changed. It
    // belongs to the watch: never close it.
    int descriptor() const {
        int descriptor = -1;
        reports_->check("watchDescriptor",
                        [&] { return table_.entries->watchDescriptor(open(), &descriptor); });
        return descriptor;
    }

    // Every change since the last call, one per key, as the net difference; never blocks.
    std::vector<Change> changes() {
        std::vector<Change> changes;
        for (;;) {
            ConfigKeyChange record{};
            const ConfigStatus status = reports_->check(
                "nextChange", [&] { return table_.entries->nextChange(open(), &record); });
            if (status == CFG_NO_MORE_CHILDREN) {
                return changes;
            }
            struct ChangeOwner {
                const VemraConfigModuleV2& table;
                ConfigKeyChange& record;
                ~ChangeOwner() { table.freeChange(&record, &record); }
            } owner{*table_.entries, record};
            Change change;
            change.kind = static_cast<Change::Kind>(record.change);
            change.section = static_cast<Section>(record.section);
            change.path = record.path != nullptr ? record.path : "";
            if (record.text != nullptr) {
                change.text = std::string(record.text);
            }
            changes.push_back(std::move(change));
        }
    }

    // Releases the watch and its descriptor now.
    void close() noexcept {
        if (handle_ != nullptr) {
            table_.entries->closeWatch(handle_);
            handle_ = nullptr;
        }
    }

  private:
    friend class Config;
    Watch(detail::Table table, std::shared_ptr<detail::Reports> reports, ConfigWatchHandle handle)
        : table_(std::move(table)), reports_(std::move(reports)), handle_(handle) {}

    ConfigWatchHandle open() const {
        if (handle_ == nullptr) {
            detail::raise("Watch", CFG_INVALID_ARGUMENT, "the watch is closed");
        }
        return handle_;
    }

    detail::Table table_;
    std::shared_ptr<detail::Reports> reports_;
    ConfigWatchHandle handle_ = nullptr;
};

class Batch;

// A module over a configuration directory. Move-only; closed by its destructor.
class Config {
  public:
    // Opens `directory` with the linked library. Throws NotFound when it does not exist.
    explicit Config(const std::string& directory) : Config(Library::linked(), directory) {}

    // Opens `directory` with `library`.
    Config(const Library& library, const std::string& directory) {
        auto reports = std::make_shared<detail::Reports>();
        const std::string path = detail::terminated(directory, "createWithContext");
        ConfigModuleHandle handle = nullptr;
        reports->check("createWithContext", [&] {
            return library.table_.entries->createWithContext(
                path.c_str(), &detail::Reports::receive, reports.get(), &handle);
        });
        try {
            module_ = std::make_shared<detail::Module>(library.table_, reports, handle);
        } catch (...) {
            library.table_.entries->destroy(handle);
            throw;
        }
    }

    Config(Config&&) noexcept = default;
    Config& operator=(Config&&) noexcept = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config() = default;

    // Destroys the module now; further calls throw InvalidArgument. Ranges and watches made
    // from it stay usable.
    void close() {
        if (module_ != nullptr && module_->handle != nullptr) {
            module_->reports->check("destroy", [&] { return module_->close(); });
        }
    }
    bool isOpen() const noexcept { return module_ != nullptr && module_->handle != nullptr; }
    // The module handle for the raw table; null once closed.
    ConfigModuleHandle handle() const noexcept { return isOpen() ? module_->handle : nullptr; }

    // The key's value with its integer reading (readValue), or nothing when the key does not
    // exist. This is the rule that value(), integer() and text() follow.
    std::optional<Reading> reading(Section section, std::string_view path) {
        const std::string key = detail::terminated(path, "readValue");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        ConfigModuleHandle handle = open("readValue");
        detail::Reports& reports = *module_->reports;
        reports.clear();
        ConfigValueReading out{};
        const ConfigStatus status = module_->table.entries->readValue(handle, &record, &out);
        if (status == CFG_NOT_FOUND) {
            return std::nullopt;
        }
        if (detail::failed(status)) {
            reports.raise("readValue", status);
        }
        struct ReadingOwner {
            const VemraConfigModuleV2& table;
            ConfigValueReading& record;
            ~ReadingOwner() { table.freeReading(&record, &record); }
        } owner{*module_->table.entries, out};
        Reading result;
        result.hasValue = out.valueType != ::CFG_NO_VALUE;
        if (out.text != nullptr) {
            result.text = out.text;
        }
        if ((out.reading & CFG_READING_INTEGER) != 0) {
            result.integer = out.integer;
        }
        result.isCanonicalInteger = (out.reading & CFG_READING_CANONICAL) != 0;
        return result;
    }

    // The value, or nothing when the key does not exist: monostate for a key without a value,
    // the integer where the stored text is the canonical form of one ("42", "-7"), else the
    // text as stored ("007" stays text).
    std::optional<Value> value(Section section, std::string_view path) {
        std::optional<Reading> found = reading(section, path);
        if (!found.has_value()) {
            return std::nullopt;
        }
        if (!found->hasValue) {
            return Value(std::monostate{});
        }
        if (found->isCanonicalInteger) {
            return Value(*found->integer);
        }
        return Value(std::move(found->text));
    }

    // The number, where the stored text reads as one as the library reads integers (an
    // optional sign and decimal digits, saturated to 32 bits: "007" gives 7); nothing when the
    // key does not exist, holds no value or holds other text.
    std::optional<std::int32_t> integer(Section section, std::string_view path) {
        const std::optional<Reading> found = reading(section, path);
        return found.has_value() ? found->integer : std::nullopt;
    }

    // The stored text, exactly as stored (integers too); nothing when the key does not exist or
    // holds no value.
    std::optional<std::string> text(Section section, std::string_view path) {
        std::optional<Reading> found = reading(section, path);
        if (!found.has_value() || !found->hasValue) {
            return std::nullopt;
        }
        return std::move(found->text);
    }

    // std::int32_t as integer(), std::string as text(), bool from a stored 0 or 1.
    template <class T>
    std::optional<T> get(Section section, std::string_view path) {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            return integer(section, path);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text(section, path);
        } else if constexpr (std::is_same_v<T, bool>) {
            const std::optional<std::int32_t> number = integer(section, path);
            if (number == 0 || number == 1) {
                return *number == 1;
            }
            return std::nullopt;
        } else {
            static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, bool>,
                          "get<T> reads std::int32_t, std::string or bool");
        }
    }

    // get<T>, or `fallback` when it gives nothing.
    template <class T>
    T value_or(Section section, std::string_view path, T fallback) {
        return get<T>(section, path).value_or(std::move(fallback));
    }
    std::string value_or(Section section, std::string_view path, const char* fallback) {
        return value_or<std::string>(section, path, fallback);
    }
    std::int32_t value_or(Section section, std::string_view path, int fallback) {
        return value_or<std::int32_t>(section, path, fallback);
    }

    // Stores an integer (32-bit range, bool as 0 or 1), a text, or std::nullopt for a key
    // without a value, creating the key's missing elements, and saves the file.
    template <class T>
    void set(Section section, std::string_view path, const T& value) {
        const detail::StoredValue stored = detail::storedValue(value, "setValue");
        const std::string key = detail::terminated(path, "setValue");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        const ConfigValue valueRecord = stored.record();
        ConfigModuleHandle handle = open("setValue");
        module_->reports->check("setValue", [&] {
            return module_->table.entries->setValue(handle, &record, &valueRecord);
        });
    }

    // Removes the key with everything below it and saves the file; a missing key is no error.
    void erase(Section section, std::string_view path) {
        const std::string key = detail::terminated(path, "deleteKey");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        ConfigModuleHandle handle = open("deleteKey");
        module_->reports->check("deleteKey",
                                [&] { return module_->table.entries->deleteKey(handle, &record); });
    }

    // A batch of changes, applied all or nothing; keys without a section go to `section`.
    inline Batch change(Section section = Section::personal);

    bool exists(Section section, std::string_view path) {
        return (query(section, path) & KEY_EXISTS) != 0;
    }
    // Whether the key's file can be written.
    bool writable(Section section, std::string_view path) {
        return (query(section, path) & KEY_WRITABLE) != 0;
    }

    // The children of a key. Throws NotFound when the key does not exist.
    Children children(Section section, std::string_view path) {
        const std::string key = detail::terminated(path, "openChildren");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        ConfigModuleHandle handle = open("openChildren");
        ConfigIteratorHandle iterator = nullptr;
        module_->reports->check("openChildren", [&] {
            return module_->table.entries->openChildren(handle, &record, &iterator);
        });
        return adopt(iterator);
    }

    // The top-level keys of a section. Throws NotFound when the section has no file.
    Children section(Section section) {
        ConfigModuleHandle handle = open("openSection");
        ConfigIteratorHandle iterator = nullptr;
        module_->reports->check("openSection", [&] {
            return module_->table.entries->openSection(handle, static_cast<std::uint32_t>(section),
                                                       &iterator);
        });
        return adopt(iterator);
    }

    // A watch over the key's subtree; the whole section for an empty path.
    Watch watch(Section section, std::string_view path = {}) {
        const std::string key = detail::terminated(path, "openWatch");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        ConfigModuleHandle handle = open("openWatch");
        ConfigWatchHandle watch = nullptr;
        module_->reports->check("openWatch", [&] {
            return module_->table.entries->openWatch(handle, &record, &watch);
        });
        try {
            return Watch(module_->table, module_->reports, watch);
        } catch (...) {
            module_->table.entries->closeWatch(watch);
            throw;
        }
    }

  private:
    friend class Batch;

    ConfigModuleHandle open(const char* entry) const {
        if (module_ == nullptr) {
            detail::raise(entry, CFG_INVALID_ARGUMENT, "the configuration is closed");
        }
        return module_->open(entry);
    }

    std::int32_t query(Section section, std::string_view path) {
        const std::string key = detail::terminated(path, "queryKey");
        const ConfigKey record = detail::keyRecord(section, key, ::CFG_ANY);
        ConfigModuleHandle handle = open("queryKey");
        detail::Reports& reports = *module_->reports;
        reports.clear();
        std::int32_t flags = 0;
        const ConfigStatus status = module_->table.entries->queryKey(handle, &record, &flags);
        // A key whose file does not exist neither exists nor can be written.
        if (status == CFG_NOT_FOUND) {
            return 0;
        }
        if (detail::failed(status)) {
            reports.raise("queryKey", status);
        }
        return flags;
    }

    Children adopt(ConfigIteratorHandle iterator) {
        try {
            return Children(
                std::make_shared<detail::Iterator>(module_->table, module_->reports, iterator));
        } catch (...) {
            module_->table.entries->closeChildren(iterator);
            throw;
        }
    }

    std::shared_ptr<detail::Module> module_;
};

// Changes collected and then applied all or nothing by applyChanges: a reader sees all of a
// file's changes or none.
//
//   config.change(vemra::Section::personal).set("A/B", 1).erase("A/C").apply();
class Batch {
  public:
    // Adds a change storing `value` (as Config::set takes it) at `path`.
    template <class T>
    Batch& set(std::string_view path, const T& value) {
        return set(section_, path, value);
    }
    template <class T>
    Batch& set(Section section, std::string_view path, const T& value) {
        pending_.push_back(Pending{section, detail::terminated(path, "applyChanges"),
                                   detail::storedValue(value, "applyChanges"), CFG_CHANGE_SET});
        return *this;
    }
    // Adds a change removing `path` with everything below it.
    Batch& erase(std::string_view path) { return erase(section_, path); }
    Batch& erase(Section section, std::string_view path) {
        pending_.push_back(Pending{section, detail::terminated(path, "applyChanges"),
                                   detail::StoredValue{}, CFG_CHANGE_DELETE});
        return *this;
    }

    std::size_t size() const noexcept { return pending_.size(); }

    // Applies every change, or none when one is refused or a file cannot be prepared; the
    // batch is empty afterwards when it succeeded.
    void apply() {
        std::vector<ConfigChange> changes;
        changes.reserve(pending_.size());
        for (const Pending& pending : pending_) {
            ConfigChange change{};
            change.key = detail::keyRecord(pending.section, pending.path, ::CFG_ANY);
            change.value = pending.value.record();
            change.operation = pending.operation;
            changes.push_back(change);
        }
        ConfigModuleHandle handle = module_->open("applyChanges");
        module_->reports->check("applyChanges", [&] {
            return module_->table.entries->applyChanges(
                handle, changes.empty() ? nullptr : changes.data(), changes.size());
        });
        pending_.clear();
    }

  private:
    friend class Config;
    struct Pending {
        Section section;
        std::string path;
        detail::StoredValue value;
        std::int32_t operation;
    };

    Batch(std::shared_ptr<detail::Module> module, Section section)
        : module_(std::move(module)), section_(section) {}

    std::shared_ptr<detail::Module> module_;
    Section section_;
    std::vector<Pending> pending_;
};

inline Batch Config::change(Section section) {
    if (module_ == nullptr) {
        detail::raise("applyChanges", CFG_INVALID_ARGUMENT, "the configuration is closed");
    }
    return Batch(module_, section);
}

}  // namespace vemra

#endif  // VEMRA_CONFIG_HPP
