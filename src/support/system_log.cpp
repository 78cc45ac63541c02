#include "support/system_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Pellux::Util {
namespace {

constexpr char defaultLogPath[] = "./daxo.syslog";
constexpr char generationFormat[] = "%s.%03d";
constexpr off_t rotationThreshold = 5000000;
constexpr int rotatedGenerations = 5;
constexpr std::size_t maximalLineLength = 1024;
// Nothing in this library names a module, so every line carries the placeholder.
constexpr char moduleId[] = "(no moduleid)";
// The user number is the one of the account named by the first eight characters of the user
// name; a longer name normally names no account and gives -1.
constexpr std::size_t accountNameLength = 8;

// Working buffers, each with room for its terminating NUL.
constexpr std::size_t pathRoom = 256;
constexpr std::size_t generationNameRoom = pathRoom + 8;
constexpr std::size_t prefixRoom = 256;
constexpr std::size_t messageRoom = 2048;
constexpr std::size_t lineRoom = 2048;
constexpr std::size_t userNameRoom = 256;
constexpr std::size_t timestampRoom = 32;
constexpr std::size_t accountBufferRoom = 16384;

std::atomic<std::uint32_t> lineCounter{0};

std::once_flag logPathChosen;
char logPath[pathRoom];

// A failed lookup keeps the name found before, so one lost lookup does not blank the user
// in the lines of a long-running process.
std::mutex userNameGuard;
char lastUserName[userNameRoom];

std::mutex localTimeGuard;

// The descriptor of one open of the log file; closing it also releases its byte lock.
class LogDescriptor {
  public:
    explicit LogDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    LogDescriptor(const LogDescriptor&) = delete;
    LogDescriptor& operator=(const LogDescriptor&) = delete;
    ~LogDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    bool isOpen() const noexcept { return descriptor_ >= 0; }
    int get() const noexcept { return descriptor_; }

    // Closes now and gives the result of close(2); errno tells why it failed.
    int close() noexcept {
        int result = ::close(descriptor_);
        descriptor_ = -1;
        return result;
    }

  private:
    int descriptor_;
};

int openForAppending(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// The path is fixed once per process; a directory where the log cannot be created is only
// reported, since a later write may find it writable.
const char* chosenLogPath() {
    std::call_once(logPathChosen, [] {
        LogDescriptor probe(openForAppending(defaultLogPath));
        if (!probe.isOpen()) {
            reportToStderr("Could not use %s as log file - using default %s", defaultLogPath,
                           defaultLogPath);
        }
        std::snprintf(logPath, sizeof logPath, "%s", defaultLogPath);
    });
    return logPath;
}

// A log that cannot be opened or sought counts as small, so it is never rotated away.
off_t logFileSize(const char* path) {
    LogDescriptor file(::open(path, O_RDWR | O_APPEND | O_CLOEXEC));
    if (!file.isOpen()) {
        return 0;
    }
    off_t end = ::lseek(file.get(), 0, SEEK_END);
    return end < 0 ? 0 : end;
}

void generationName(char (&name)[generationNameRoom], const char* path, int generation) {
    if (std::snprintf(name, sizeof name, generationFormat, path, generation) < 0) {
        name[0] = '\0';
    }
}

bool isReadable(const char* path) {
    LogDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    return file.isOpen();
}

// Failures are ignored: a generation that cannot be moved must not stop the line.
void rotateGenerations(const char* path) {
    char older[generationNameRoom];
    char newer[generationNameRoom];
    generationName(older, path, rotatedGenerations);
    ::unlink(older);
    for (int generation = rotatedGenerations - 1; generation >= 1; --generation) {
        generationName(newer, path, generation);
        generationName(older, path, generation + 1);
        if (isReadable(newer)) {
            ::rename(newer, older);
        }
    }
    generationName(newer, path, 1);
    ::rename(path, newer);
}

// Waits for the first byte of the log. The lock belongs to this open of the file, so threads
// of one process exclude each other as other processes do. On failure the file is closed and
// errno tells why.
bool lockFirstByte(LogDescriptor& file) {
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_start = 0;
    firstByte.l_len = 1;
    while (::fcntl(file.get(), F_OFD_SETLKW, &firstByte) != 0) {
        if (errno != EINTR) {
            int error = errno;
            file.close();
            errno = error;
            return false;
        }
    }
    return true;
}

bool writeAll(int descriptor, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(descriptor, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void formatMessage(char (&message)[messageRoom], const char* format, va_list arguments) {
    if (std::vsnprintf(message, sizeof message, format, arguments) < 0) {
        message[0] = '\0';
    }
}

// Cuts the first line longer than the maximal line length after one character less and drops
// everything after it.
void cutOverlongLine(char* message) {
    char* line = message;
    for (;;) {
        char* end = std::strchr(line, '\n');
        std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        if (length > maximalLineLength) {
            line[maximalLineLength - 1] = '\0';
            return;
        }
        if (end == nullptr) {
            return;
        }
        line = end + 1;
    }
}

char zoneLetter(long offsetEastSeconds) {
    long hours = offsetEastSeconds / 3600;
    if (hours == 0) {
        return 'Z';
    }
    if (hours < 0) {
        return static_cast<char>('M' - hours);
    }
    if (hours < 10) {
        return static_cast<char>('A' + hours - 1);
    }
    // The letters skip "J", which names no zone.
    return static_cast<char>('A' + hours);
}

// Local time of `moment` under the current TZ. tzset() is called each time so that a changed
// TZ takes effect as it does for localtime(); its reallocation of the zone text is serialised
// here because the C library's own lock is invisible to the thread sanitizer.
std::tm localTime(std::time_t moment) {
    std::lock_guard<std::mutex> guard(localTimeGuard);
    ::tzset();
    std::tm local{};
    ::localtime_r(&moment, &local);
    return local;
}

void buildTimestamp(char (&timestamp)[timestampRoom]) {
    std::tm local = localTime(std::time(nullptr));
    std::size_t length = std::strftime(timestamp, sizeof timestamp - 1, "%Y%m%d-%H%M%S", &local);
    timestamp[length] = zoneLetter(local.tm_gmtoff);
    timestamp[length + 1] = '\0';
}

void fetchUserName(char (&userName)[userNameRoom]) {
    passwd entry;
    passwd* found = nullptr;
    char buffer[accountBufferRoom];
    bool known =
        ::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
    std::lock_guard<std::mutex> guard(userNameGuard);
    if (known) {
        std::snprintf(lastUserName, sizeof lastUserName, "%s", found->pw_name);
    }
    std::memcpy(userName, lastUserName, sizeof userName);
}

int userNumber(const char* userName) {
    char accountName[accountNameLength + 1];
    std::snprintf(accountName, sizeof accountName, "%.*s", static_cast<int>(accountNameLength),
                  userName);
    passwd entry;
    passwd* found = nullptr;
    char buffer[accountBufferRoom];
    if (::getpwnam_r(accountName, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return -1;
    }
    return static_cast<int>(found->pw_uid);
}

struct PrefixFields {
    char userName[userNameRoom];
    int processNumber;
    char threadText[24];
    int userNumber;
    char timestamp[timestampRoom];
};

void fetchPrefixFields(PrefixFields& fields) {
    fetchUserName(fields.userName);
    fields.processNumber = static_cast<int>(::getpid());
    std::snprintf(fields.threadText, sizeof fields.threadText, ".%-5d",
                  static_cast<int>(::gettid()));
    fields.userNumber = userNumber(fields.userName);
    buildTimestamp(fields.timestamp);
}

// The counter is taken while the byte lock is held, so a file's lines from one process carry
// increasing numbers in the order they were written.
void buildCountedPrefix(char (&prefix)[prefixRoom]) {
    PrefixFields fields;
    fetchPrefixFields(fields);
    unsigned counter = lineCounter.fetch_add(1, std::memory_order_relaxed);
    // An overlong user name cuts the prefix; the line is written all the same.
    if (std::snprintf(prefix, sizeof prefix, "%s %5d%s %d(%s) %s %u : ", fields.timestamp,
                      fields.processNumber, fields.threadText, fields.userNumber, fields.userName,
                      moduleId, counter) < 0) {
        prefix[0] = '\0';
    }
}

void buildShortPrefix(char (&prefix)[prefixRoom]) {
    PrefixFields fields;
    fetchPrefixFields(fields);
    if (std::snprintf(prefix, sizeof prefix, "%s %d(%s) %s : ", fields.timestamp, fields.userNumber,
                      fields.userName, moduleId) < 0) {
        prefix[0] = '\0';
    }
}

}  // namespace

int writeLog(const char* format, ...) noexcept {
    const char* path = chosenLogPath();
    if (logFileSize(path) >= rotationThreshold) {
        rotateGenerations(path);
    }

    LogDescriptor file(openForAppending(path));
    if (!file.isOpen() || !lockFirstByte(file)) {
        reportToStderr("opening logfile <%s> failed: %s", path, errnoText());
        return logOpenFailed;
    }

    char message[messageRoom];
    va_list arguments;
    va_start(arguments, format);
    formatMessage(message, format, arguments);
    va_end(arguments);
    cutOverlongLine(message);

    char prefix[prefixRoom];
    buildCountedPrefix(prefix);

    // A message too long for the line is cut rather than its line break, so that the next
    // line still starts on a line of its own.
    char line[lineRoom];
    std::size_t prefixLength = std::strlen(prefix);
    std::size_t messageLength = std::min(std::strlen(message), lineRoom - 2 - prefixLength);
    std::memcpy(line, prefix, prefixLength);
    std::memcpy(line + prefixLength, message, messageLength);
    std::size_t lineLength = prefixLength + messageLength;
    line[lineLength++] = '\n';

    if (!writeAll(file.get(), line, lineLength)) {
        reportToStderr("writing to logfile <%s> failed: %s", path, errnoText());
        file.close();
        return logWriteFailed;
    }
    if (file.close() != 0) {
        reportToStderr("Close of log file %s failed with error code %s", path, errnoText());
    }
    return logWritten;
}

int reportToStderr(const char* format, ...) noexcept {
    char prefix[prefixRoom];
    buildShortPrefix(prefix);

    char message[messageRoom];
    va_list arguments;
    va_start(arguments, format);
    formatMessage(message, format, arguments);
    va_end(arguments);

    // One write, so that reports of concurrent threads do not mix within a line.
    char line[prefixRoom + messageRoom];
    int length = std::snprintf(line, sizeof line, "%s%s\n", prefix, message);
    if (length > 0) {
        std::fwrite(line, 1, std::min(static_cast<std::size_t>(length), sizeof line - 1), stderr);
        std::fflush(stderr);
    }
    return 0;
}

const char* errnoText() noexcept {
    thread_local char text[256];
    int error = errno;
    char description[200];
    // The GNU strerror_r gives the text, which need not be in `description`.
    const char* systemMessage = ::strerror_r(error, description, sizeof description);
    std::snprintf(text, sizeof text, "(errno=%2d): %s ", error, systemMessage);
    errno = error;
    return text;
}

char timeZoneLetter(std::time_t moment) noexcept {
    return zoneLetter(localTime(moment).tm_gmtoff);
}

}  // namespace Pellux::Util
