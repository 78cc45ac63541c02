/*
 * vemra_config.hpp - a header-only C++17 interface over the second entry table of
 * vemra_config.h.
 *
 *   vemra::Config config("/etc/myapp/config");
 *   int top = config.value_or(vemra::Section::personal, "Printing/Margins/Top", 10);
 *   vemra::Settings personal = config.settings(vemra::Section::personal);
 *   personal.change().set("Printing/Duplex", true).erase("Old").apply();
 *
 * Conventions:
 *
 *  1. Everything lives in namespace vemra; the only global names are those of vemra_config.h
 *     and the macro VEMRA_CONFIG_EXCEPTIONS.
 *  2. The table is either the linked one (link libvemra_config; vemra::Config(directory)) or
 *     one loaded with dlopen (vemra::Library::load(); vemra::Config(library, directory)). A
 *     loaded library stays loaded while any object made from it lives.
 *  3. A relative configuration directory is taken relative to the working directory when the
 *     Config is made, as the host's own file names are ("" is the working directory itself);
 *     the C table alone takes it relative to the executable's directory.
 *  4. Every failed call throws an exception of one of the four kinds below, each a
 *     vemra::Error and a standard exception: NotFound, AccessDenied and Failed are
 *     std::runtime_errors (conditions of the files at run time), InvalidArgument is a
 *     std::invalid_argument (a fault of the caller: a refused key or value, a closed or
 *     moved-from object). what() says what failed, with the key, the section and the
 *     directory, and the reason; report() keeps the library's own report text.
 *  5. Every call that can fail also comes without exceptions: the same name with std::nothrow
 *     first gives a vemra::Result, the value or the vemra::Error ("config.value(std::nothrow,
 *     section, path)"). Built with -fno-exceptions, only these exist (and the throwing calls
 *     of the range loops and Result::value() end the program on a failure instead).
 *  6. Reads do not fail for a missing key: they give an empty optional.
 *  7. Texts are UTF-8 std::strings. A path or value holding a NUL character is refused with
 *     InvalidArgument rather than cut short at the NUL.
 *  8. A Config and the settings, ranges and batches made from it are used from one thread at
 *     a time; a watch may be used on another thread than its Config (one thread at a time,
 *     too). Ranges and watches stay usable after their Config is closed; settings and batches
 *     do not. A moved-from or closed object refuses every call with InvalidArgument; it never
 *     touches the library.
 */
#ifndef VEMRA_CONFIG_HPP
#define VEMRA_CONFIG_HPP

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define VEMRA_CONFIG_EXCEPTIONS 1
#else
#define VEMRA_CONFIG_EXCEPTIONS 0
#endif

namespace vemra {

// The two sections of a configuration directory.
enum class Section : std::uint32_t { personal = 0, shared = 1 };

// What a failed call tells: which call and why. The exceptions of the four kinds are
// vemra::Errors; without exceptions, a Result holds one.
class Error {
  public:
    // `message` is what what() gives; when empty, "<entry>: <report or status name>".
    Error(std::string entry, ConfigStatus status, std::string statusName, std::string report,
          std::string message = {})
        : entry_(std::move(entry)),
          status_(status),
          statusName_(std::move(statusName)),
          report_(std::move(report)),
          message_(std::move(message)) {
        if (message_.empty()) {
            message_ = entry_ + ": " + (report_.empty() ? statusName_ : report_);
        }
    }
    Error(const Error&) = default;
    Error(Error&&) noexcept = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) noexcept = default;
    virtual ~Error() = default;

    // What failed and why: "cannot set \"A/B\" in the personal section of /etc/app: <reason>".
    virtual const char* what() const noexcept { return message_.c_str(); }
    // The entry of the table that failed ("setValue"), or the step of this interface
    // ("dlopen", "Config") that did.
    const std::string& entry() const noexcept { return entry_; }
    ConfigStatus status() const noexcept { return status_; }
    // "CFG_NOT_FOUND", ...
    const std::string& statusName() const noexcept { return statusName_; }
    // The library's report text ("DLLInterface $Revision: 1.2 $ 63: ..."); empty when the
    // library reported nothing.
    const std::string& report() const noexcept { return report_; }
    // The reason the report gives, for people: without the library's unit, revision and line
    // and without the prefix of the failure's kind ("Illegal key path: 'A<B'"); the meaning of
    // the status when the library reported nothing.
    inline std::string reason() const;
    // True for a fault of the caller (a refused argument), false for a run-time condition.
    bool isLogicError() const noexcept {
        return status_ == CFG_INVALID_ARGUMENT || status_ == CFG_INVALID_VALUE;
    }

  private:
    std::string entry_;
    ConfigStatus status_;
    std::string statusName_;
    std::string report_;
    std::string message_;
};

#if VEMRA_CONFIG_EXCEPTIONS
namespace detail {
// An exception of one kind: the standard exception `Standard` and a vemra::Error.
template <class Standard>
class ErrorOf : public Standard, public Error {
  public:
    explicit ErrorOf(Error error) : Standard(error.what()), Error(std::move(error)) {}
    ErrorOf(std::string entry, ConfigStatus status, std::string statusName, std::string report,
            std::string message = {})
        : ErrorOf(Error(std::move(entry), status, std::move(statusName), std::move(report),
                        std::move(message))) {}
    const char* what() const noexcept override { return Error::what(); }
};
}  // namespace detail

// The directory, file or key does not exist.
class NotFound : public detail::ErrorOf<std::runtime_error> {
  public:
    using ErrorOf::ErrorOf;
};
// The call was refused: a key or value the library refuses, a closed or moved-from object.
class InvalidArgument : public detail::ErrorOf<std::invalid_argument> {
  public:
    using ErrorOf::ErrorOf;
};
// Access to an element was refused.
class AccessDenied : public detail::ErrorOf<std::runtime_error> {
  public:
    using ErrorOf::ErrorOf;
};
// Any other failure: input/output, a lock time-out, a full disk, memory.
class Failed : public detail::ErrorOf<std::runtime_error> {
  public:
    using ErrorOf::ErrorOf;
};
#endif

namespace detail {

// Throws `error` as the exception of its kind; without exceptions, writes it to standard error
// and ends the program.
[[noreturn]] inline void throwError(const Error& error) {
#if VEMRA_CONFIG_EXCEPTIONS
    switch (error.status()) {
        case CFG_NOT_FOUND:
            throw NotFound(error);
        case CFG_ACCESS_DENIED:
            throw AccessDenied(error);
        case CFG_INVALID_ARGUMENT:
        case CFG_INVALID_VALUE:
            throw InvalidArgument(error);
        default:
            throw Failed(error);
    }
#else
    // No exception to throw: the host asked for a value that is not there.
    std::fprintf(stderr, "vemra: %s\n", error.what());
    std::abort();
#endif
}

}  // namespace detail

// The value of a call made with std::nothrow, or the Error it failed with.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // The value; throws the error as its exception when there is none (without exceptions,
    // ends the program).
    T& value() & {
        failIfError();
        return std::get<0>(state_);
    }
    const T& value() const& {
        failIfError();
        return std::get<0>(state_);
    }
    T&& value() && {
        failIfError();
        return std::get<0>(std::move(state_));
    }
    T value_or(T fallback) const& { return has_value() ? std::get<0>(state_) : fallback; }
    // The error; call only when has_value() is false.
    const Error& error() const { return std::get<1>(state_); }

  private:
    void failIfError() const {
        if (!has_value()) {
            detail::throwError(std::get<1>(state_));
        }
    }
    std::variant<T, Error> state_;
};

// The outcome of a call made with std::nothrow that gives nothing.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // Throws the error as its exception, if any (without exceptions, ends the program).
    void value() const {
        if (error_.has_value()) {
            detail::throwError(*error_);
        }
    }
    // The error; call only when has_value() is false.
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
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
#define VEMRA_CONFIG_STATUS_NAME(code) \
    case code:                         \
        return #code;
        VEMRA_CONFIG_STATUS_CODES(VEMRA_CONFIG_STATUS_NAME)
#undef VEMRA_CONFIG_STATUS_NAME
        default:
            return "unknown status";
    }
}

inline bool failed(ConfigStatus status) noexcept {
    return (status & 0x80000000u) != 0;
}

// What a call was doing, for the message of its failure: "set" of a key of a section of a
// directory gives "cannot set "A/B" in the personal section of /dir".
struct Subject {
    const char* verb;
    const std::string* directory;
    std::optional<Section> section;
    std::string_view path;
    // The reason of a failure of the not-found kind, which the library never reports.
    const char* notFound = "not found";

    std::string describe() const {
        std::string text = std::string("cannot ") + verb;
        const std::string where = directory != nullptr ? *directory : std::string();
        const std::string of = where.empty() ? std::string() : " of " + where;
        std::string name;
        if (section == Section::personal || section == Section::shared) {
            name = section == Section::shared ? "the shared section" : "the personal section";
        } else if (section.has_value()) {
            name = "section " + std::to_string(static_cast<std::uint32_t>(*section));
        }
        if (!path.empty()) {
            text += " \"" + std::string(path) + "\"";
            if (section.has_value()) {
                text += " in " + name + of;
            } else if (!where.empty()) {
                text += " in " + where;
            }
        } else if (section.has_value()) {
            text += " " + name + of;
        } else if (!where.empty()) {
            text += " " + where;
        }
        return text;
    }
};

// The reason a report gives, without the library's unit, revision and line ("DLLInterface
// $Revision: 1.2 $ 63: Error with arguments: Illegal key path: 'A<B'" gives "Illegal key
// path: 'A<B'"); the status's meaning when there is no report.
inline std::string reasonOf(const std::string& report, ConfigStatus status, const char* notFound) {
    if (report.empty()) {
        switch (status) {
            case CFG_NOT_FOUND:
                return notFound;
            case CFG_ACCESS_DENIED:
                return "access denied";
            case CFG_INVALID_ARGUMENT:
            case CFG_INVALID_VALUE:
                return "refused";
            default:
                return statusNameOf(status);
        }
    }
    std::string_view reason(report);
    const std::string_view revision = "$Revision:";
    const std::string_view::size_type start = reason.find(revision);
    if (start != std::string_view::npos) {
        const std::string_view::size_type end = reason.find("$ ", start + revision.size());
        const std::string_view::size_type colon =
            end == std::string_view::npos ? end : reason.find(": ", end);
        if (colon != std::string_view::npos) {
            reason.remove_prefix(colon + 2);
        }
    }
    // The prefixes of the argument and the access kinds say no more than the status.
    for (const std::string_view kind : {std::string_view("Error with arguments: "),
                                        std::string_view("Could not access element: ")}) {
        if (reason.substr(0, kind.size()) == kind) {
            reason.remove_prefix(kind.size());
        }
    }
    return std::string(reason);
}

inline Error errorOf(const char* entry, ConfigStatus status, std::string report,
                     const Subject& subject) {
    std::string message = subject.describe() + ": " + reasonOf(report, status, subject.notFound);
    return Error(entry, status, statusNameOf(status), std::move(report), std::move(message));
}

// A refusal of this interface itself, before the library is called.
inline Error refusal(const char* entry, const Subject& subject, const char* reason) {
    return Error(entry, CFG_INVALID_ARGUMENT, statusNameOf(CFG_INVALID_ARGUMENT), std::string(),
                 subject.describe() + ": " + reason);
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
#if VEMRA_CONFIG_EXCEPTIONS
        try {
#endif
            const std::lock_guard<std::mutex> lock(self->mutex);
            Report& report = self->reportOf(std::this_thread::get_id());
            report.status = status;
            report.message = message != nullptr ? message : "";
#if VEMRA_CONFIG_EXCEPTIONS
        } catch (...) {
            // No memory for the report: the status alone still reaches the caller.
        }
#endif
    }

    // Calls `call` with what this thread's earlier calls reported forgotten, and gives its
    // status.
    template <class Call>
    ConfigStatus call(Call&& function) {
        clear();
        return function();
    }

    // The Error of a failed `status` of `entry`, with the text this thread's call reported.
    Error failure(const char* entry, ConfigStatus status, const Subject& subject) {
        std::string report;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const std::thread::id thread = std::this_thread::get_id();
            for (Report& candidate : reports) {
                if (candidate.thread == thread && candidate.status == status) {
                    report = std::move(candidate.message);
                }
            }
            forget(thread);
        }
        return errorOf(entry, status, std::move(report), subject);
    }

  private:
    void clear() noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        forget(std::this_thread::get_id());
    }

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

// The text, when the C interface would not cut it short at a NUL character.
inline bool terminates(std::string_view text) noexcept {
    return text.find('\0') == std::string_view::npos;
}

// A value record with the text it points into.
struct StoredValue {
    std::int32_t type = ::CFG_NO_VALUE;
    std::int32_t integer = 0;
    std::string text;
    // Why the value cannot be stored; null when it can.
    const char* refused = nullptr;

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

inline StoredValue storedValue(bool value) {
    StoredValue stored;
    stored.type = ::CFG_INTEGER;
    stored.integer = value ? 1 : 0;
    return stored;
}

inline StoredValue storedValue(std::nullopt_t) {
    return StoredValue{};
}

inline StoredValue storedValue(std::string_view value) {
    StoredValue stored;
    stored.type = ::CFG_TEXT;
    if (terminates(value)) {
        stored.text = std::string(value);
    } else {
        stored.refused = "the value holds a NUL character";
    }
    return stored;
}

inline StoredValue storedValue(const std::string& value) {
    return storedValue(std::string_view(value));
}

inline StoredValue storedValue(const char* value) {
    if (value == nullptr) {
        StoredValue stored;
        stored.refused = "a null text";
        return stored;
    }
    return storedValue(std::string_view(value));
}

template <
    class T,
    std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !isCharacter<T>, int> = 0>
StoredValue storedValue(T value) {
    StoredValue stored;
    stored.type = ::CFG_INTEGER;
    // Compared as the wider of the two types, so no sign or width conversion decides it.
    bool fits = true;
    if constexpr (std::is_signed_v<T>) {
        fits = static_cast<std::intmax_t>(value) >= std::numeric_limits<std::int32_t>::min() &&
               static_cast<std::intmax_t>(value) <= std::numeric_limits<std::int32_t>::max();
    } else {
        fits = static_cast<std::uintmax_t>(value) <=
               static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max());
    }
    if (fits) {
        stored.integer = static_cast<std::int32_t>(value);
    } else {
        stored.refused = "the integer does not fit 32 bits";
    }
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
    // The absolute directory, for messages.
    std::string directory;

    Module(Table moduleTable, std::shared_ptr<Reports> moduleReports,
           ConfigModuleHandle moduleHandle, std::string moduleDirectory)
        : table(std::move(moduleTable)),
          reports(std::move(moduleReports)),
          handle(moduleHandle),
          directory(std::move(moduleDirectory)) {}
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
};

// A key record over a path that lives as long as the record is used.
inline ConfigKey keyRecord(Section section, const std::string& path, std::int32_t valueType) {
    ConfigKey key{};
    key.section = static_cast<std::uint32_t>(section);
    key.path = path.c_str();
    key.valueType = valueType;
    return key;
}

// An open iterator of the library, and what it walks, for messages.
struct Iterator {
    Table table;
    std::shared_ptr<Reports> reports;
    ConfigIteratorHandle handle = nullptr;
    std::string directory;
    Section section;
    std::string path;

    Iterator(Table iteratorTable, std::shared_ptr<Reports> iteratorReports,
             ConfigIteratorHandle iteratorHandle, std::string iteratorDirectory,
             Section iteratorSection, std::string iteratorPath)
        : table(std::move(iteratorTable)),
          reports(std::move(iteratorReports)),
          handle(iteratorHandle),
          directory(std::move(iteratorDirectory)),
          section(iteratorSection),
          path(std::move(iteratorPath)) {}
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() { table.entries->closeChildren(handle); }

    Subject subject() const { return Subject{"walk", &directory, section, path}; }
};

// `directory` made absolute against the working directory; empty when that cannot be told.
inline std::string absoluteDirectory(const std::string& directory) {
    if (!directory.empty() && directory[0] == '/') {
        return directory;
    }
    std::string working(256, '\0');
    while (::getcwd(&working[0], working.size()) == nullptr) {
        if (errno != ERANGE) {
            return std::string();
        }
        working.resize(working.size() * 2);
    }
    working.resize(std::strlen(working.c_str()));
    if (directory.empty()) {
        return working;
    }
    return working + (working.back() == '/' ? "" : "/") + directory;
}

}  // namespace detail

// How a module writes, given when a Config is opened; combined with |.
enum class Options : std::uint32_t {
    none = 0,
    // Writes change what a read of the key finds (CFG_OPTION_WRITE_AS_READ): a set stores
    // where a read of the key finds its value, a named value element included, and an erase
    // removes everything a read could find, so every key read can be written back and removed.
    writeAsRead = CFG_OPTION_WRITE_AS_READ,
    // Reads trust every writer to be this library (CFG_OPTION_TRUSTED_WRITERS): a read of an
    // unchanged file makes no system call, and a change by another program is seen within
    // 20 ms. Where the directory's generation page cannot be trusted, reads stay as without it.
    trustedWriters = CFG_OPTION_TRUSTED_WRITERS,
};

constexpr Options operator|(Options left, Options right) noexcept {
    return static_cast<Options>(static_cast<std::uint32_t>(left) |
                                static_cast<std::uint32_t>(right));
}

class Config;

// The library that serves the table: the linked one, or one loaded with dlopen. A copy (and
// a move, which copies) serves the same table and keeps the library loaded too.
class Library {
  public:
    // The table of the library this program is linked with.
    static Library linked() { return Library(&Vemra_Config_Module_V2, nullptr); }

    // Loads `file` with dlopen (a path, or a name the loader looks up) and takes its second
    // table. Fails with Failed when the library cannot be loaded or has no second table.
    static Result<Library> load(std::nothrow_t, const std::string& file = "libvemra_config.so.1") {
        const detail::Subject subject{"load the library", &file, std::nullopt, {}};
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return detail::errorOf("dlopen", CFG_FAILED, why != nullptr ? why : file, subject);
        }
        std::shared_ptr<void> library(handle, [](void* loaded) { ::dlclose(loaded); });
        const void* symbol = ::dlsym(handle, VEMRA_CONFIG_TABLE_V2_SYMBOL);
        if (symbol == nullptr) {
            return detail::errorOf("dlsym", CFG_FAILED,
                                   file + " has no " VEMRA_CONFIG_TABLE_V2_SYMBOL, subject);
        }
        return Library(static_cast<const VemraConfigModuleV2*>(symbol), std::move(library));
    }
#if VEMRA_CONFIG_EXCEPTIONS
    static Library load(const std::string& file = "libvemra_config.so.1") {
        return load(std::nothrow, file).value();
    }
#endif

    // The raw table, for what this interface does not cover.
    const VemraConfigModuleV2& table() const noexcept {
        return *table_.entries;
    }
    // The library's version, "major.minor.patch".
    std::string version() const {
        return table_.entries->version();
    }
    // The name of a status code ("CFG_NOT_FOUND", ...).
    std::string statusName(ConfigStatus status) const {
        return table_.entries->statusName(status);
    }

    // Declared so that a move copies: a Library moved from still serves its table.
    Library(const Library&) = default;
    Library& operator=(const Library&) = default;
    ~Library() = default;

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
    bool hasChildren() const noexcept { return hasChildren_; }
    // The children of this child; an empty range when it has none. One walk for all copies
    // of the entry: the entries of Settings::walk give ranges already walked.
    inline Children children() const;

  private:
    friend class Children;
    std::string path_;
    Section section_ = Section::personal;
    std::optional<std::string> content_;
    bool hasValue_ = true;
    bool hasChildren_ = false;
    std::shared_ptr<detail::Iterator> children_;
};

// The children of a key, in document order, as an input range: walked once.
//
//   for (const vemra::Entry& entry : config.children(vemra::Section::personal, "Printing"))
//       for (const vemra::Entry& child : entry.children()) ...
//
// The range loop throws when a step of the walk fails; next(std::nothrow) gives the failure.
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
            if (!range_->advance().value()) {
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

    // An empty range.
    Children() = default;
    explicit Children(std::shared_ptr<detail::Iterator> walked) : iterator_(std::move(walked)) {}
    // Moving keeps a walk going; a copy would share the library's iterator with it. The range
    // moved from refuses every call.
    Children(Children&& other) noexcept
        : iterator_(std::move(other.iterator_)),
          current_(std::move(other.current_)),
          started_(other.started_),
          movedFrom_(std::exchange(other.movedFrom_, true)) {}
    Children& operator=(Children&& other) noexcept {
        if (this != &other) {
            iterator_ = std::move(other.iterator_);
            current_ = std::move(other.current_);
            started_ = other.started_;
            movedFrom_ = std::exchange(other.movedFrom_, true);
        }
        return *this;
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Reports the first child; the range is walked once.
    iterator begin() {
        refuseMovedFrom().value();
        if (!started_) {
            started_ = true;
            if (advance().value()) {
                return iterator(this);
            }
        }
        return end();
    }
    iterator end() noexcept { return iterator(); }

    // The next entry, or nothing at the end of the walk.
    Result<std::optional<Entry>> next(std::nothrow_t) {
        if (Result<void> refused = refuseMovedFrom(); !refused) {
            return refused.error();
        }
        if (started_ && iterator_ == nullptr) {
            return std::optional<Entry>();
        }
        started_ = true;
        Result<bool> advanced = advance();
        if (!advanced) {
            return advanced.error();
        }
        return advanced.value() ? std::optional<Entry>(current_) : std::optional<Entry>();
    }
#if VEMRA_CONFIG_EXCEPTIONS
    std::optional<Entry> next() {
        return next(std::nothrow).value();
    }
#endif

    // Every entry that is left, in a vector.
    Result<std::vector<Entry>> entries(std::nothrow_t) {
        std::vector<Entry> all;
        for (;;) {
            Result<std::optional<Entry>> entry = next(std::nothrow);
            if (!entry) {
                return entry.error();
            }
            if (!entry.value().has_value()) {
                return Result<std::vector<Entry>>(std::move(all));
            }
            all.push_back(std::move(*entry.value()));
        }
    }
#if VEMRA_CONFIG_EXCEPTIONS
    std::vector<Entry> entries() {
        return entries(std::nothrow).value();
    }
#endif

  private:
    friend class Settings;

    Result<void> refuseMovedFrom() const {
        if (movedFrom_) {
            return detail::refusal("nextChild", detail::Subject{"walk", nullptr, std::nullopt, {}},
                                   "the range was moved from");
        }
        return Result<void>();
    }

    Result<bool> advance() {
        if (iterator_ == nullptr) {
            return false;
        }
        const VemraConfigModuleV2& table = *iterator_->table.entries;
        detail::Reports& reports = *iterator_->reports;
        ConfigKey record{};
        record.valueType = ::CFG_ANY;
        const ConfigStatus status =
            reports.call([&] { return table.nextChild(iterator_->handle, &record); });
        if (detail::failed(status)) {
            return reports.failure("nextChild", status, iterator_->subject());
        }
        if (status == CFG_NO_MORE_CHILDREN) {
            iterator_.reset();
            return false;
        }
        // The library's texts are released before anything below can fail.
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
        ConfigStatus step =
            reports.call([&] { return table.currentHasChildren(iterator_->handle, &hasChildren); });
        if (detail::failed(step)) {
            return reports.failure("currentHasChildren", step, iterator_->subject());
        }
        if (hasChildren != 0) {
            ConfigIteratorHandle children = nullptr;
            step = reports.call(
                [&] { return table.openCurrentChildren(iterator_->handle, &children); });
            if (detail::failed(step)) {
                return reports.failure("openCurrentChildren", step, iterator_->subject());
            }
            entry.hasChildren_ = true;
            entry.children_ = std::make_shared<detail::Iterator>(
                iterator_->table, iterator_->reports, children, iterator_->directory,
                entry.section_, entry.path_);
        }
        current_ = std::move(entry);
        return true;
    }

    std::shared_ptr<detail::Iterator> iterator_;
    Entry current_;
    bool started_ = false;
    bool movedFrom_ = false;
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
// changes() gives what changed since the last call; or wait() for changes.
class Watch {
  public:
    Watch(Watch&& other) noexcept
        : table_(std::move(other.table_)),
          reports_(std::move(other.reports_)),
          handle_(std::exchange(other.handle_, nullptr)),
          directory_(std::move(other.directory_)),
          section_(other.section_),
          path_(std::move(other.path_)) {}
    Watch& operator=(Watch&& other) noexcept {
        if (this != &other) {
            close();
            table_ = std::move(other.table_);
            reports_ = std::move(other.reports_);
            handle_ = std::exchange(other.handle_, nullptr);
            directory_ = std::move(other.directory_);
            section_ = other.section_;
            path_ = std::move(other.path_);
        }
        return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(); }

    // The descriptor that polls readable when something below the key may have changed. It
    // belongs to the watch: never close it.
    Result<int> descriptor(std::nothrow_t) const {
        if (handle_ == nullptr) {
            return closed("watchDescriptor");
        }
        int watched = -1;
        const ConfigStatus status =
            reports_->call([&] { return table_.entries->watchDescriptor(handle_, &watched); });
        if (detail::failed(status)) {
            return reports_->failure("watchDescriptor", status, subject());
        }
        return watched;
    }

    // Every change since the last call, one per key, as the net difference; never blocks.
    Result<std::vector<Change>> changes(std::nothrow_t) {
        std::vector<Change> found;
        for (;;) {
            Result<std::optional<Change>> change = next(std::nothrow);
            if (!change) {
                return change.error();
            }
            if (!change.value().has_value()) {
                return Result<std::vector<Change>>(std::move(found));
            }
            found.push_back(std::move(*change.value()));
        }
    }

    // The next change since the last call, or nothing when none is pending; never blocks. A
    // failure loses none of the changes given before it, as changes() would.
    Result<std::optional<Change>> next(std::nothrow_t) {
        if (handle_ == nullptr) {
            return closed("nextChange");
        }
        ConfigKeyChange record{};
        const ConfigStatus status =
            reports_->call([&] { return table_.entries->nextChange(handle_, &record); });
        if (detail::failed(status)) {
            return reports_->failure("nextChange", status, subject());
        }
        if (status == CFG_NO_MORE_CHILDREN) {
            return std::optional<Change>();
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
        return std::optional<Change>(std::move(change));
    }

    // Waits up to `timeout` for changes and gives them: as soon as there are any, or nothing
    // once the time is up.
    Result<std::vector<Change>> wait(std::nothrow_t, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Result<std::vector<Change>> found = changes(std::nothrow);
            if (!found || !found.value().empty()) {
                return found;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return found;
            }
            Result<int> watched = descriptor(std::nothrow);
            if (!watched) {
                return watched.error();
            }
            pollfd ready{watched.value(), POLLIN, 0};
            const auto longest = std::chrono::milliseconds(std::numeric_limits<int>::max());
            if (::poll(&ready, 1, static_cast<int>(std::min(left, longest).count())) < 0 &&
                errno != EINTR) {
                return detail::errorOf("poll", CFG_FAILED, std::strerror(errno), subject());
            }
        }
    }

#if VEMRA_CONFIG_EXCEPTIONS
    int descriptor() const {
        return descriptor(std::nothrow).value();
    }
    std::vector<Change> changes() {
        return changes(std::nothrow).value();
    }
    std::optional<Change> next() {
        return next(std::nothrow).value();
    }
    std::vector<Change> wait(std::chrono::milliseconds timeout) {
        return wait(std::nothrow, timeout).value();
    }
#endif

    bool isOpen() const noexcept {
        return handle_ != nullptr;
    }

    // Releases the watch and its descriptor now.
    void close() noexcept {
        if (handle_ != nullptr) {
            table_.entries->closeWatch(handle_);
            handle_ = nullptr;
        }
    }

  private:
    friend class Settings;
    Watch(detail::Table table, std::shared_ptr<detail::Reports> reports, ConfigWatchHandle handle,
          std::string directory, Section section, std::string path)
        : table_(std::move(table)),
          reports_(std::move(reports)),
          handle_(handle),
          directory_(std::move(directory)),
          section_(section),
          path_(std::move(path)) {}

    detail::Subject subject() const {
        return detail::Subject{"read the changes of", &directory_, section_, path_};
    }
    Error closed(const char* entry) const {
        return detail::refusal(entry, subject(), "the watch is closed");
    }

    detail::Table table_;
    std::shared_ptr<detail::Reports> reports_;
    ConfigWatchHandle handle_ = nullptr;
    std::string directory_;
    Section section_ = Section::personal;
    std::string path_;
};

class Batch;

// The settings of one section of a Config: every call of the Config without the section.
// A copy shares the Config's module; once the Config is closed, every call is refused.
class Settings {
  public:
    Section section() const noexcept { return section_; }

    // The key's value with its integer reading (readValue), or nothing when the key does not
    // exist. This is the rule that value(), integer() and text() follow.
    Result<std::optional<Reading>> reading(std::nothrow_t, std::string_view path) const {
        ConfigValueReading out{};
        const Result<ConfigStatus> status = callWithKey("readValue", "read", path, CFG_NOT_FOUND,
                                                        &VemraConfigModuleV2::readValue, &out);
        if (!status) {
            return status.error();
        }
        if (status.value() == CFG_NOT_FOUND) {
            return std::optional<Reading>();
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
        return std::optional<Reading>(std::move(result));
    }

    // The value, or nothing when the key does not exist: monostate for a key without a value,
    // the integer where the stored text is the canonical form of one ("42", "-7"), else the
    // text as stored ("007" stays text).
    Result<std::optional<Value>> value(std::nothrow_t, std::string_view path) const {
        Result<std::optional<Reading>> found = reading(std::nothrow, path);
        if (!found) {
            return found.error();
        }
        std::optional<Reading>& stored = found.value();
        if (!stored.has_value()) {
            return std::optional<Value>();
        }
        if (!stored->hasValue) {
            return std::optional<Value>(std::monostate{});
        }
        if (stored->isCanonicalInteger) {
            return std::optional<Value>(*stored->integer);
        }
        return std::optional<Value>(std::move(stored->text));
    }

    // The number, where the stored text reads as one as the library reads integers (an
    // optional sign and decimal digits, saturated to 32 bits: "007" gives 7); nothing when the
    // key does not exist, holds no value or holds other text.
    Result<std::optional<std::int32_t>> integer(std::nothrow_t, std::string_view path) const {
        Result<std::optional<Reading>> found = reading(std::nothrow, path);
        if (!found) {
            return found.error();
        }
        return found.value().has_value() ? found.value()->integer : std::nullopt;
    }

    // The stored text, exactly as stored (integers too); nothing when the key does not exist or
    // holds no value.
    Result<std::optional<std::string>> text(std::nothrow_t, std::string_view path) const {
        Result<std::optional<Reading>> found = reading(std::nothrow, path);
        if (!found) {
            return found.error();
        }
        std::optional<Reading>& stored = found.value();
        if (!stored.has_value() || !stored->hasValue) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(std::move(stored->text));
    }

    // std::int32_t as integer(), std::string as text(), bool from a stored 0 or 1.
    template <class T>
    Result<std::optional<T>> get(std::nothrow_t, std::string_view path) const {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            return integer(std::nothrow, path);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text(std::nothrow, path);
        } else if constexpr (std::is_same_v<T, bool>) {
            Result<std::optional<std::int32_t>> number = integer(std::nothrow, path);
            if (!number) {
                return number.error();
            }
            if (number.value() == 0 || number.value() == 1) {
                return std::optional<bool>(*number.value() == 1);
            }
            return std::optional<bool>();
        } else {
            static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, bool>,
                          "get<T> reads std::int32_t, std::string or bool");
        }
    }

    // get<T>, or `fallback` when it gives nothing.
    template <class T>
    Result<T> value_or(std::nothrow_t, std::string_view path, T fallback) const {
        Result<std::optional<T>> found = get<T>(std::nothrow, path);
        if (!found) {
            return found.error();
        }
        return found.value().has_value() ? std::move(*found.value()) : std::move(fallback);
    }
    Result<std::string> value_or(std::nothrow_t, std::string_view path,
                                 const char* fallback) const {
        return value_or<std::string>(std::nothrow, path, fallback);
    }
    Result<std::int32_t> value_or(std::nothrow_t, std::string_view path, int fallback) const {
        return value_or<std::int32_t>(std::nothrow, path, fallback);
    }

    // Stores an integer (32-bit range, bool as 0 or 1), a text, or std::nullopt for a key
    // without a value, creating the key's missing elements, and saves the file.
    template <class T>
    Result<void> set(std::nothrow_t, std::string_view path, const T& value) const {
        const detail::Subject subject = subjectOf("set", path);
        ConfigModuleHandle handle = nullptr;
        if (std::optional<Error> refused = refuse("setValue", subject, path, handle)) {
            return *refused;
        }
        const detail::StoredValue stored = detail::storedValue(value);
        if (stored.refused != nullptr) {
            return detail::refusal("setValue", subject, stored.refused);
        }
        const std::string key(path);
        const ConfigKey record = detail::keyRecord(section_, key, ::CFG_ANY);
        const ConfigValue valueRecord = stored.record();
        return check("setValue", subject, [&] {
            return module_->table.entries->setValue(handle, &record, &valueRecord);
        });
    }

    // Removes the key with everything below it and saves the file; a missing key is no error.
    Result<void> erase(std::nothrow_t, std::string_view path) const {
        const Result<ConfigStatus> status =
            callWithKey("deleteKey", "delete", path, CFG_OK, &VemraConfigModuleV2::deleteKey);
        return status ? Result<void>() : Result<void>(status.error());
    }

    // Whether the key's element exists.
    Result<bool> exists(std::nothrow_t, std::string_view path) const {
        Result<std::int32_t> flags = query(path);
        if (!flags) {
            return flags.error();
        }
        return (flags.value() & KEY_EXISTS) != 0;
    }
    // Whether the key's file can be written.
    Result<bool> writable(std::nothrow_t, std::string_view path) const {
        Result<std::int32_t> flags = query(path);
        if (!flags) {
            return flags.error();
        }
        return (flags.value() & KEY_WRITABLE) != 0;
    }

    // The children of a key; with an empty path, the top-level keys of the section. Fails
    // with NotFound when the key (or the section's file) does not exist.
    Result<Children> children(std::nothrow_t, std::string_view path = {}) const {
        ConfigIteratorHandle iterator = nullptr;
        const Result<ConfigStatus> status = callWithKey(
            path.empty() ? "openSection" : "openChildren", "list", path, CFG_OK,
            [&](const VemraConfigModuleV2& table, ConfigModuleHandle handle,
                const ConfigKey& record) {
                return path.empty() ? table.openSection(
                                          handle, static_cast<std::uint32_t>(section_), &iterator)
                                    : table.openChildren(handle, &record, &iterator);
            });
        if (!status) {
            return status.error();
        }
        return Children(std::make_shared<detail::Iterator>(module_->table, module_->reports,
                                                           iterator, module_->directory, section_,
                                                           std::string(path)));
    }

    // Every key below `path` (the whole section for an empty path), depth first, each before
    // its children. The entries' own children() ranges are walked already.
    Result<std::vector<Entry>> walk(std::nothrow_t, std::string_view path = {}) const {
        Result<Children> top = children(std::nothrow, path);
        if (!top) {
            return top.error();
        }
        std::vector<Entry> all;
        if (Result<void> walked = walkInto(top.value(), all); !walked) {
            return walked.error();
        }
        return Result<std::vector<Entry>>(std::move(all));
    }

    // A watch over the key's subtree; the whole section for an empty path.
    Result<Watch> watch(std::nothrow_t, std::string_view path = {}) const {
        ConfigWatchHandle opened = nullptr;
        const Result<ConfigStatus> status = callWithKey("openWatch", "watch", path, CFG_OK,
                                                        &VemraConfigModuleV2::openWatch, &opened);
        if (!status) {
            return status.error();
        }
        return Watch(module_->table, module_->reports, opened, module_->directory, section_,
                     std::string(path));
    }

    // A batch of changes, applied all or nothing; keys without a section go to this one.
    inline Batch change() const;

    // The files of the section, as the library names and makes them.

    // The configuration directory, absolute; empty for settings of a moved-from Config.
    std::string directory() const {
        return module_ != nullptr ? module_->directory : std::string();
    }
    // The path of the section's own file, which every key of the section falls back to
    // (DIRECTORY/Personal.xml, DIRECTORY/Shared.xml), whether or not it exists.
    std::string sectionFile() const {
        if (module_ == nullptr) {
            return std::string();
        }
        const char* name =
            module_->table.entries->sectionFileName(static_cast<std::uint32_t>(section_));
        return name != nullptr ? module_->directory + "/" + name : std::string();
    }
    // Creates the section's own file holding an empty document, for a section that has none
    // yet. Fails with Failed when anything exists under its name (a dangling link too), and
    // leaves it alone.
    Result<void> createSectionFile(std::nothrow_t) const {
        const Result<ConfigStatus> status = callWithKey(
            "createSectionFile", "create the file of", {}, CFG_OK,
            [this](const VemraConfigModuleV2& table, ConfigModuleHandle handle, const ConfigKey&) {
                return table.createSectionFile(handle, static_cast<std::uint32_t>(section_));
            });
        return status ? Result<void>() : Result<void>(status.error());
    }
    // The path of the configuration file the key lives in (the section's own file for an empty
    // path), whether or not the key exists; nothing when that file does not exist. Fails with
    // Failed when the file exists and is no configuration document, the reason naming the file
    // and saying what is wrong with it ("PATH is not a configuration file: it is empty"): the
    // reads give only nothing for the keys of such a file.
    Result<std::optional<std::string>> file(std::nothrow_t, std::string_view path = {}) const {
        char* found = nullptr;
        const Result<ConfigStatus> status = callWithKey("keyFile", "find the file of", path, CFG_OK,
                                                        &VemraConfigModuleV2::keyFile, &found);
        if (!status) {
            // The library reports nothing for a file that does not exist: there is no path.
            if (status.error().status() == CFG_NOT_FOUND) {
                return std::optional<std::string>();
            }
            return status.error();
        }
        const std::unique_ptr<char, void (*)(char*)> owner(found,
                                                           [](char* text) { std::free(text); });
        return std::optional<std::string>(std::string(found));
    }

#if VEMRA_CONFIG_EXCEPTIONS
    void createSectionFile() const {
        createSectionFile(std::nothrow).value();
    }
    std::optional<std::string> file(std::string_view path = {}) const {
        return file(std::nothrow, path).value();
    }
    std::optional<Reading> reading(std::string_view path) const {
        return reading(std::nothrow, path).value();
    }
    std::optional<Value> value(std::string_view path) const {
        return value(std::nothrow, path).value();
    }
    std::optional<std::int32_t> integer(std::string_view path) const {
        return integer(std::nothrow, path).value();
    }
    std::optional<std::string> text(std::string_view path) const {
        return text(std::nothrow, path).value();
    }
    template <class T>
    std::optional<T> get(std::string_view path) const {
        return get<T>(std::nothrow, path).value();
    }
    template <class T>
    T value_or(std::string_view path, T fallback) const {
        return value_or<T>(std::nothrow, path, std::move(fallback)).value();
    }
    std::string value_or(std::string_view path, const char* fallback) const {
        return value_or(std::nothrow, path, fallback).value();
    }
    std::int32_t value_or(std::string_view path, int fallback) const {
        return value_or(std::nothrow, path, fallback).value();
    }
    template <class T>
    void set(std::string_view path, const T& value) const {
        set(std::nothrow, path, value).value();
    }
    void erase(std::string_view path) const {
        erase(std::nothrow, path).value();
    }
    bool exists(std::string_view path) const {
        return exists(std::nothrow, path).value();
    }
    bool writable(std::string_view path) const {
        return writable(std::nothrow, path).value();
    }
    Children children(std::string_view path = {}) const {
        return children(std::nothrow, path).value();
    }
    std::vector<Entry> walk(std::string_view path = {}) const {
        return walk(std::nothrow, path).value();
    }
    Watch watch(std::string_view path = {}) const {
        return watch(std::nothrow, path).value();
    }
#endif

  private:
    friend class Config;
    Settings(std::shared_ptr<detail::Module> module, Section section)
        : module_(std::move(module)), section_(section) {}

    detail::Subject subjectOf(const char* verb, std::string_view path) const {
        return detail::Subject{verb, module_ != nullptr ? &module_->directory : nullptr, section_,
                               path};
    }

    // The refusal of a call before the library is reached: a closed Config, a NUL in the
    // path. Sets `handle` when there is none.
    std::optional<Error> refuse(const char* entry, const detail::Subject& subject,
                                std::string_view path, ConfigModuleHandle& handle) const {
        if (module_ == nullptr || module_->handle == nullptr) {
            return detail::refusal(entry, subject, "the configuration is closed");
        }
        if (!detail::terminates(path)) {
            return detail::refusal(entry, subject, "the key path holds a NUL character");
        }
        handle = module_->handle;
        return std::nullopt;
    }

    // The call of `entry` after the refusals every call makes: `call`, the table's entry
    // (&VemraConfigModuleV2::readValue) given the module's handle, the key record of `path`
    // and `out`, or a function given the table, the handle and the record. Gives its status,
    // or the Error of its failure; `answer`, a failed status the caller takes as an answer
    // (CFG_NOT_FOUND for a read), is given as a status too.
    template <class Call, class... Out>
    Result<ConfigStatus> callWithKey(const char* entry, const char* verb, std::string_view path,
                                     ConfigStatus answer, Call call, Out... out) const {
        const detail::Subject subject = subjectOf(verb, path);
        ConfigModuleHandle handle = nullptr;
        if (std::optional<Error> refused = refuse(entry, subject, path, handle)) {
            return *refused;
        }
        const std::string key(path);
        const ConfigKey record = detail::keyRecord(section_, key, ::CFG_ANY);
        const VemraConfigModuleV2& table = *module_->table.entries;
        const ConfigStatus status = module_->reports->call([&] {
            if constexpr (std::is_member_object_pointer_v<Call>) {
                return (table.*call)(handle, &record, out...);
            } else {
                return call(table, handle, record);
            }
        });
        if (detail::failed(status) && status != answer) {
            return module_->reports->failure(entry, status, subject);
        }
        return status;
    }

    template <class Call>
    Result<void> check(const char* entry, const detail::Subject& subject, Call&& function) const {
        const ConfigStatus status = module_->reports->call(std::forward<Call>(function));
        if (detail::failed(status)) {
            return module_->reports->failure(entry, status, subject);
        }
        return Result<void>();
    }

    Result<std::int32_t> query(std::string_view path) const {
        std::int32_t flags = 0;
        const Result<ConfigStatus> status = callWithKey("queryKey", "query", path, CFG_NOT_FOUND,
                                                        &VemraConfigModuleV2::queryKey, &flags);
        if (!status) {
            return status.error();
        }
        // A key whose file does not exist neither exists nor can be written.
        return status.value() == CFG_NOT_FOUND ? 0 : flags;
    }

    static Result<void> walkInto(Children& range, std::vector<Entry>& all) {
        for (;;) {
            Result<std::optional<Entry>> entry = range.next(std::nothrow);
            if (!entry) {
                return entry.error();
            }
            if (!entry.value().has_value()) {
                return Result<void>();
            }
            Children below = entry.value()->children();
            all.push_back(std::move(*entry.value()));
            if (Result<void> walked = walkInto(below, all); !walked) {
                return walked;
            }
        }
    }

    std::shared_ptr<detail::Module> module_;
    Section section_ = Section::personal;
};

// A module over a configuration directory. Move-only; closed by its destructor.
class Config {
  public:
    // Opens `directory` (absolute, or relative to the working directory) with `library`.
    // Fails with NotFound when it does not exist.
    static Result<Config> open(std::nothrow_t, const Library& library,
                               const std::string& directory) {
        Config config;
        if (Result<void> opened = config.openWith(library, directory); !opened) {
            return opened.error();
        }
        return Result<Config>(std::move(config));
    }
    // The same with the linked library.
    static Result<Config> open(std::nothrow_t, const std::string& directory) {
        return open(std::nothrow, Library::linked(), directory);
    }
    // Opens `directory` with `library` for a module that writes as `options` say
    // (createWithOptions). Fails with InvalidArgument for an option the library does not know.
    static Result<Config> open(std::nothrow_t, const Library& library, const std::string& directory,
                               Options options) {
        Config config;
        if (Result<void> opened = config.openWith(library, directory, options); !opened) {
            return opened.error();
        }
        return Result<Config>(std::move(config));
    }
    static Result<Config> open(std::nothrow_t, const std::string& directory, Options options) {
        return open(std::nothrow, Library::linked(), directory, options);
    }
#if VEMRA_CONFIG_EXCEPTIONS
    // Opens `directory` with the linked library. Throws NotFound when it does not exist.
    explicit Config(const std::string& directory) : Config(Library::linked(), directory) {}
    // Opens `directory` with `library`.
    Config(const Library& library, const std::string& directory) {
        openWith(library, directory).value();
    }
    Config(const Library& library, const std::string& directory, Options options) {
        openWith(library, directory, options).value();
    }
    Config(const std::string& directory, Options options)
        : Config(Library::linked(), directory, options) {}
#endif

    Config(Config&&) noexcept = default;
    Config& operator=(Config&&) noexcept = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config() = default;

    // Destroys the module now; further calls are refused. Ranges and watches made from it stay
    // usable. Closing a closed Config does nothing.
    Result<void> close(std::nothrow_t) {
        if (module_ == nullptr || module_->handle == nullptr) {
            return Result<void>();
        }
        const ConfigStatus status = module_->reports->call([&] { return module_->close(); });
        if (detail::failed(status)) {
            return module_->reports->failure(
                "destroy", status, detail::Subject{"close", &module_->directory, std::nullopt, {}});
        }
        return Result<void>();
    }
    bool isOpen() const noexcept {
        return module_ != nullptr && module_->handle != nullptr;
    }
    // The module handle for the raw table; null once closed.
    ConfigModuleHandle handle() const noexcept {
        return isOpen() ? module_->handle : nullptr;
    }
    // The configuration directory, absolute; empty for a moved-from Config.
    std::string directory() const {
        return module_ != nullptr ? module_->directory : "";
    }

    // The settings of `section`, for calls that need not name it again.
    Settings settings(Section section) const {
        return Settings(module_, section);
    }

    // Each call of Settings, with the section first.
    Result<std::optional<Reading>> reading(std::nothrow_t, Section section,
                                           std::string_view path) const {
        return settings(section).reading(std::nothrow, path);
    }
    Result<std::optional<Value>> value(std::nothrow_t, Section section,
                                       std::string_view path) const {
        return settings(section).value(std::nothrow, path);
    }
    Result<std::optional<std::int32_t>> integer(std::nothrow_t, Section section,
                                                std::string_view path) const {
        return settings(section).integer(std::nothrow, path);
    }
    Result<std::optional<std::string>> text(std::nothrow_t, Section section,
                                            std::string_view path) const {
        return settings(section).text(std::nothrow, path);
    }
    template <class T>
    Result<std::optional<T>> get(std::nothrow_t, Section section, std::string_view path) const {
        return settings(section).template get<T>(std::nothrow, path);
    }
    template <class T>
    Result<T> value_or(std::nothrow_t, Section section, std::string_view path, T fallback) const {
        return settings(section).template value_or<T>(std::nothrow, path, std::move(fallback));
    }
    Result<std::string> value_or(std::nothrow_t, Section section, std::string_view path,
                                 const char* fallback) const {
        return settings(section).value_or(std::nothrow, path, fallback);
    }
    Result<std::int32_t> value_or(std::nothrow_t, Section section, std::string_view path,
                                  int fallback) const {
        return settings(section).value_or(std::nothrow, path, fallback);
    }
    template <class T>
    Result<void> set(std::nothrow_t, Section section, std::string_view path, const T& value) const {
        return settings(section).set(std::nothrow, path, value);
    }
    Result<void> erase(std::nothrow_t, Section section, std::string_view path) const {
        return settings(section).erase(std::nothrow, path);
    }
    Result<bool> exists(std::nothrow_t, Section section, std::string_view path) const {
        return settings(section).exists(std::nothrow, path);
    }
    Result<bool> writable(std::nothrow_t, Section section, std::string_view path) const {
        return settings(section).writable(std::nothrow, path);
    }
    Result<Children> children(std::nothrow_t, Section section, std::string_view path) const {
        return settings(section).children(std::nothrow, path);
    }
    // The top-level keys of a section. Fails with NotFound when the section has no file.
    Result<Children> section(std::nothrow_t, Section section) const {
        return settings(section).children(std::nothrow);
    }
    Result<std::vector<Entry>> walk(std::nothrow_t, Section section,
                                    std::string_view path = {}) const {
        return settings(section).walk(std::nothrow, path);
    }
    Result<Watch> watch(std::nothrow_t, Section section, std::string_view path = {}) const {
        return settings(section).watch(std::nothrow, path);
    }
    // A batch of changes, applied all or nothing; keys without a section go to `section`.
    inline Batch change(Section section = Section::personal) const;
    // The files of a section, as Settings gives them.
    std::string sectionFile(Section section) const {
        return settings(section).sectionFile();
    }
    Result<void> createSectionFile(std::nothrow_t, Section section) const {
        return settings(section).createSectionFile(std::nothrow);
    }
    Result<std::optional<std::string>> file(std::nothrow_t, Section section,
                                            std::string_view path = {}) const {
        return settings(section).file(std::nothrow, path);
    }

#if VEMRA_CONFIG_EXCEPTIONS
    void close() {
        close(std::nothrow).value();
    }
    std::optional<Reading> reading(Section section, std::string_view path) const {
        return settings(section).reading(path);
    }
    std::optional<Value> value(Section section, std::string_view path) const {
        return settings(section).value(path);
    }
    std::optional<std::int32_t> integer(Section section, std::string_view path) const {
        return settings(section).integer(path);
    }
    std::optional<std::string> text(Section section, std::string_view path) const {
        return settings(section).text(path);
    }
    template <class T>
    std::optional<T> get(Section section, std::string_view path) const {
        return settings(section).template get<T>(path);
    }
    template <class T>
    T value_or(Section section, std::string_view path, T fallback) const {
        return settings(section).template value_or<T>(path, std::move(fallback));
    }
    std::string value_or(Section section, std::string_view path, const char* fallback) const {
        return settings(section).value_or(path, fallback);
    }
    std::int32_t value_or(Section section, std::string_view path, int fallback) const {
        return settings(section).value_or(path, fallback);
    }
    template <class T>
    void set(Section section, std::string_view path, const T& value) const {
        settings(section).set(path, value);
    }
    void erase(Section section, std::string_view path) const {
        settings(section).erase(path);
    }
    bool exists(Section section, std::string_view path) const {
        return settings(section).exists(path);
    }
    bool writable(Section section, std::string_view path) const {
        return settings(section).writable(path);
    }
    Children children(Section section, std::string_view path) const {
        return settings(section).children(path);
    }
    Children section(Section section) const {
        return settings(section).children();
    }
    std::vector<Entry> walk(Section section, std::string_view path = {}) const {
        return settings(section).walk(path);
    }
    Watch watch(Section section, std::string_view path = {}) const {
        return settings(section).watch(path);
    }
    void createSectionFile(Section section) const {
        settings(section).createSectionFile();
    }
    std::optional<std::string> file(Section section, std::string_view path = {}) const {
        return settings(section).file(path);
    }
#endif

  private:
    Config() = default;

    Result<void> openWith(const Library& library, const std::string& directory,
                          Options options = Options::none) {
        const std::string absolute = detail::absoluteDirectory(directory);
        const detail::Subject subject{
            "open the configuration directory", &absolute, std::nullopt, {}, "no such directory"};
        const char* entry = options == Options::none ? "createWithContext" : "createWithOptions";
        if (!detail::terminates(directory)) {
            return detail::refusal(entry, subject, "the directory holds a NUL character");
        }
        if (absolute.empty()) {
            return detail::errorOf("getcwd", CFG_FAILED, std::strerror(errno), subject);
        }
        auto reports = std::make_shared<detail::Reports>();
        ConfigModuleHandle handle = nullptr;
        const VemraConfigModuleV2& table = *library.table_.entries;
        const ConfigStatus status = reports->call([&] {
            return options == Options::none
                       ? table.createWithContext(absolute.c_str(), &detail::Reports::receive,
                                                 reports.get(), &handle)
                       : table.createWithOptions(absolute.c_str(), &detail::Reports::receive,
                                                 reports.get(), static_cast<std::uint32_t>(options),
                                                 &handle);
        });
        if (detail::failed(status)) {
            return reports->failure(entry, status, subject);
        }
        module_ = std::make_shared<detail::Module>(library.table_, reports, handle, absolute);
        return Result<void>();
    }

    std::shared_ptr<detail::Module> module_;
};

// Changes collected and then applied all or nothing by applyChanges: a reader sees all of a
// file's changes or none.
//
//   config.change(vemra::Section::personal).set("A/B", 1).erase("A/C").apply();
//
// A change the interface refuses (a NUL in a path or value, an integer beyond 32 bits) is
// refused when the batch is applied, with nothing written.
class Batch {
  public:
    Batch(Batch&& other) noexcept
        : module_(std::move(other.module_)),
          section_(other.section_),
          pending_(std::move(other.pending_)) {
        other.pending_.clear();
    }
    Batch& operator=(Batch&& other) noexcept {
        if (this != &other) {
            module_ = std::move(other.module_);
            section_ = other.section_;
            pending_ = std::move(other.pending_);
            other.pending_.clear();
        }
        return *this;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Adds a change storing `value` (as Config::set takes it) at `path`.
    template <class T>
    Batch& set(std::string_view path, const T& value) {
        return set(section_, path, value);
    }
    template <class T>
    Batch& set(Section section, std::string_view path, const T& value) {
        pending_.push_back(Pending{section, std::string(path), detail::storedValue(value),
                                   CFG_CHANGE_SET, !detail::terminates(path)});
        return *this;
    }
    // Adds a change removing `path` with everything below it.
    Batch& erase(std::string_view path) { return erase(section_, path); }
    Batch& erase(Section section, std::string_view path) {
        pending_.push_back(Pending{section, std::string(path), detail::StoredValue{},
                                   CFG_CHANGE_DELETE, !detail::terminates(path)});
        return *this;
    }

    std::size_t size() const noexcept { return pending_.size(); }

    // Applies every change, or none when one is refused or a file cannot be prepared; the
    // batch is empty afterwards when it succeeded.
    Result<void> apply(std::nothrow_t) {
        const std::string what =
            "apply a batch of " + std::to_string(pending_.size()) + " changes to";
        const detail::Subject subject{
            what.c_str(), module_ != nullptr ? &module_->directory : nullptr, std::nullopt, {}};
        if (module_ == nullptr || module_->handle == nullptr) {
            return detail::refusal("applyChanges", subject, "the configuration is closed");
        }
        std::vector<ConfigChange> changes;
        changes.reserve(pending_.size());
        for (const Pending& pending : pending_) {
            if (pending.nulInPath) {
                return detail::refusal("applyChanges", subject, "a key path holds a NUL character");
            }
            if (pending.value.refused != nullptr) {
                return detail::refusal("applyChanges", subject, pending.value.refused);
            }
            ConfigChange change{};
            change.key = detail::keyRecord(pending.section, pending.path, ::CFG_ANY);
            change.value = pending.value.record();
            change.operation = pending.operation;
            changes.push_back(change);
        }
        ConfigModuleHandle handle = module_->handle;
        const ConfigStatus status = module_->reports->call([&] {
            return module_->table.entries->applyChanges(
                handle, changes.empty() ? nullptr : changes.data(), changes.size());
        });
        if (detail::failed(status)) {
            return module_->reports->failure("applyChanges", status, subject);
        }
        pending_.clear();
        return Result<void>();
    }
#if VEMRA_CONFIG_EXCEPTIONS
    void apply() {
        apply(std::nothrow).value();
    }
#endif

  private:
    friend class Config;
    friend class Settings;
    struct Pending {
        Section section;
        std::string path;
        detail::StoredValue value;
        std::int32_t operation;
        bool nulInPath;
    };

    Batch(std::shared_ptr<detail::Module> module, Section section)
        : module_(std::move(module)), section_(section) {}

    std::shared_ptr<detail::Module> module_;
    Section section_;
    std::vector<Pending> pending_;
};

inline Batch Settings::change() const {
    return Batch(module_, section_);
}

inline Batch Config::change(Section section) const {
    return Batch(module_, section);
}

inline std::string Error::reason() const {
    return detail::reasonOf(report_, status_, "not found");
}

}  // namespace vemra

#endif  // VEMRA_CONFIG_HPP
