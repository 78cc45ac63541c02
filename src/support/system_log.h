// The system log: single lines appended to "./daxo.syslog" in the current directory.
//
// Each line is a prefix naming the local time, the process, the thread and the user, a counter
// of the lines this process wrote, and the message. Several processes and threads may append
// at once: a lock on the first byte of the log file keeps their lines whole. A log that has
// reached 5000000 bytes is rotated into the generations "./daxo.syslog.001" (most recent) to
// "./daxo.syslog.005" before the next line. Problems of the log never raise: they are reported
// on the standard error stream and in the status of writeLog.
#pragma once

#include <ctime>

namespace Pellux::Util {

// The status codes of writeLog.
inline constexpr int logWritten = 0;
inline constexpr int logOpenFailed = -10203;
inline constexpr int logWriteFailed = -10205;

// Formats the arguments with `format` (printf conventions) and appends one line to the log.
// A line of the message longer than 1024 characters is cut to its first 1023 characters and
// the lines after it are dropped; a message that does not fit the line buffer is cut so that
// the line still ends with its line break. Returns logWritten, logOpenFailed when the log
// file cannot be opened and locked, logWriteFailed when the write fails.
int writeLog(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Writes a short prefix (time, user), the formatted message and a line break to the standard
// error stream, as one write. Returns 0.
int reportToStderr(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// "(errno=NN): <system message> " for the current errno. The text lives in a buffer of the
// calling thread, overwritten by its next call.
const char* errnoText() noexcept;

// The letter of the local time zone at `moment`: "Z" for UTC, "A" to "I" and "K" to "M" for
// whole hours east, "N" to "Y" for whole hours west; the offset includes daylight saving time
// and is truncated toward zero. Reads the TZ environment variable again.
char timeZoneLetter(std::time_t moment) noexcept;

}  // namespace Pellux::Util
