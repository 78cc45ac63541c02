// The log path and the line counter are process-wide and fixed by the first write, so every
// test that writes does so in a forked child whose current directory is its sandbox; the
// parent only prepares and inspects the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "harness/sandbox.h"
#include "support/system_log.h"

namespace {

using Pellux::Util::errnoText;
using Pellux::Util::reportToStderr;
using Pellux::Util::timeZoneLetter;
using Pellux::Util::writeLog;
using vemra_test::ChildProcess;
using vemra_test::readFile;
using vemra_test::Sandbox;

// A bare file name: each child runs with its sandbox as current directory, so the same name serves
// for the log the child writes and for the sandbox file that the parent reads.
constexpr char logName[] = "daxo.syslog";

// Exit codes of a child for the status it saw, so that the parent can tell them apart.
int exitCodeFor(int status) {
    // A process exit status carries only eight bits, so a status such as -10203 cannot reach the
    // parent as it is. The codes given here stay clear of the 1, 2, 100 to 102 and 200 that the
    // test bodies return for their own failures.
    switch (status) {
        case 0:
            return 0;
        case -10203:
            return 3;
        case -10205:
            return 5;
        default:
            return 9;
    }
}

// Runs `body` in a child whose current directory is `directory`; its exit status.
int runIn(const std::string& directory, const std::function<int()>& body) {
    // The body reports only through its return value and the files it leaves. A gtest failure
    // recorded in the child would stay in the child's copy of the memory and never reach the
    // parent. 200 means that the body did not run at all.
    ChildProcess child([&] {
        if (chdir(directory.c_str()) != 0) {
            return 200;
        }
        return body();
    });
    return child.wait();
}

// Sends the standard error stream of this process to `path`.
bool redirectStderr(const std::string& path) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        return false;
    }
    // The duplicate on the standard error number keeps the file open by itself, so the first
    // descriptor can be closed whether or not dup2 succeeded.
    bool redirected = dup2(file, STDERR_FILENO) == STDERR_FILENO;
    close(file);
    return redirected;
}

// True while any descriptor of this process refers to the log file.
bool holdsLogOpen() {
    // Each entry is a link to what the descriptor refers to. Only the last path component is
    // compared, so the directory does not matter. The answer holds for the calling process alone,
    // which is why the tests ask inside the child.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // A link that cannot be read gives an empty path instead of an exception, and an empty
        // path does not match the log's name.
        auto target = std::filesystem::read_symlink(entry.path(), ignored);
        if (target.filename() == logName) {
            return true;
        }
    }
    return false;
}

// One log line taken apart by parseLogLine. For process 1234 and user 1000 a line reads
// "20240115-120000Z  1234.1234  1000(name) (no moduleid) 0 : text".
struct LogLine {
    std::string timestamp;  // without the zone letter
    char zone;
    // Kept as text with its leading blanks, so that a test can check the padding as well as the
    // number.
    std::string processText;
    // Starts with the dot and keeps the trailing blanks, for the same reason.
    std::string threadText;
    int userNumber;
    std::string userName;
    unsigned counter;
    std::string message;
};

// A POSIX extended regular expression over a whole line.
class LinePattern {
  public:
    // An expression that does not compile raises no error here. It makes match return nothing for
    // every line, which the tests then see as a line that does not parse.
    explicit LinePattern(const char* expression)
        : compiled_(regcomp(&pattern_, expression, REG_EXTENDED) == 0) {}
    // The compiled expression owns memory that regfree releases; a copy would release it a second
    // time.
    LinePattern(const LinePattern&) = delete;
    LinePattern& operator=(const LinePattern&) = delete;
    ~LinePattern() {
        if (compiled_) {
            regfree(&pattern_);
        }
    }

    // The text of each group (0: the whole match), or nothing when the line does not match.
    std::optional<std::vector<std::string>> match(const std::string& line) const {
        // Group 0 and up to nine groups of the expression. The longest expression used here, in
        // parseLogLine, has eight.
        constexpr std::size_t maximalGroups = 10;
        regmatch_t groups[maximalGroups];
        if (!compiled_ || regexec(&pattern_, line.c_str(), maximalGroups, groups, 0) != 0) {
            return std::nullopt;
        }
        std::vector<std::string> texts;
        for (const regmatch_t& group : groups) {
            // A group that took no part in the match has the offset -1 and becomes an empty
            // string. The result thus has ten elements whatever the expression, and indexing up to
            // 9 is valid after a match.
            texts.push_back(group.rm_so < 0 ? std::string()
                                            : line.substr(group.rm_so, group.rm_eo - group.rm_so));
        }
        return texts;
    }

  private:
    // Declared before compiled_, because the initialiser of compiled_ calls regcomp, which fills
    // this member.
    regex_t pattern_;
    bool compiled_;
};

// Gives nothing when any part of the prefix is missing or out of place, so callers assert on the
// result before they use a field. The line must come without its line break, since "." would take
// the break into the message.
std::optional<LogLine> parseLogLine(const std::string& line) {
    static const LinePattern pattern(
        "^([0-9]{8}-[0-9]{6})([A-Z]) ( *[0-9]+)(\\.[0-9]+ *) (-?[0-9]+)\\(([^)]*)\\) "
        "\\(no moduleid\\) ([0-9]+) : (.*)$");
    auto groups = pattern.match(line);
    if (!groups) {
        return std::nullopt;
    }
    const auto& g = *groups;
    return LogLine{
        g[1], g[2][0], g[3], g[4], std::stoi(g[5]), g[6], static_cast<unsigned>(std::stoul(g[7])),
        g[8]};
}

// The text after the short prefix of the standard error stream (time, user and module, no
// counter), or nothing when the line does not start with one.
std::optional<std::string> afterShortPrefix(const std::string& line) {
    // " : " has to follow the module at once. A line with a counter, as in the log file, reads
    // "(no moduleid) 0 : " and does not match, so a match also shows that no counter was printed.
    static const LinePattern pattern(
        "^[0-9]{8}-[0-9]{6}[A-Z] -?[0-9]+\\([^)]*\\) \\(no moduleid\\) : (.*)$");
    auto groups = pattern.match(line);
    if (!groups) {
        return std::nullopt;
    }
    return (*groups)[1];
}

// A final line break adds no empty line, and a last line without one is returned like the others.
// A test that cares about the closing break must look at the text itself. Empty text gives no
// lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The format must take exactly one int. The result is cut at 63 characters, well above what the
// prefix fields and generation names need.
std::string formatted(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Same layout as the timestamp in the log. The digits run from year to second at fixed width, so
// comparing two of these strings compares the times.
std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// A user without a passwd entry gives an empty name.
std::string effectiveUserName() {
    passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Sets TZ for the scope of one test and restores it afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string, because the setenv below may invalidate the pointer that
            // getenv returned.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // localtime_r is not required to look at TZ by itself, so the new zone is put into force
        // explicitly, and again after the old one is restored.
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // An unset TZ is restored as unset and not as an empty value, since the two can select
            // different zones.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The parent takes a timestamp before the child starts and another after it ends, and expects the
// times of both lines to lie between them. Both lines come from one process, so their counters
// must be 0 and 1.
TEST(SystemLog, LinesCarryThePrefixFieldsAndCountUp) {
    Sandbox sandbox;
    std::string before = localTimestamp();
    pid_t writer = -1;
    ChildProcess child([&] {
        if (chdir(sandbox.path().c_str()) != 0) {
            return 200;
        }
        if (writeLog("first line") != 0 || writeLog("second line %d of %s", 2, "two") != 0) {
            return 1;
        }
        // The log must not stay open between writes. Exit code 2 tells this apart from a failed
        // write, which gives 1.
        return holdsLogOpen() ? 2 : 0;
    });
    writer = child.pid();
    ASSERT_EQ(child.wait(), 0);
    std::string after = localTimestamp();

    ASSERT_TRUE(sandbox.exists(logName));
    std::string content = sandbox.read(logName);
    ASSERT_FALSE(content.empty());
    // Checked on the raw text, because linesOf would hide a missing line break at the end.
    EXPECT_EQ(content.back(), '\n');
    auto lines = linesOf(content);
    ASSERT_EQ(lines.size(), 2u) << content;

    const char* expectedMessages[] = {"first line", "second line 2 of two"};
    for (unsigned counter = 0; counter < 2; ++counter) {
        auto line = parseLogLine(lines[counter]);
        ASSERT_TRUE(line) << lines[counter];
        EXPECT_EQ(line->counter, counter);
        EXPECT_EQ(line->message, expectedMessages[counter]);
        EXPECT_EQ(line->processText, formatted("%5d", writer));
        // The child wrote from its only thread, whose id is the process id.
        EXPECT_EQ(line->threadText, formatted(".%-5d", writer));
        EXPECT_EQ(line->userName, effectiveUserName());
        if (line->userName.size() <= 8) {
            EXPECT_EQ(line->userNumber, static_cast<int>(geteuid()));
        }
        EXPECT_GE(line->timestamp, before);
        EXPECT_LE(line->timestamp, after);
        EXPECT_EQ(line->zone, timeZoneLetter(std::time(nullptr)));
    }
}

// A to M without J stand for 1 to 12 hours east of UTC, N to Y for 1 to 12 hours west. The sign in
// a TZ string runs the other way: "EST5" is five hours west, and counting N, O, P, Q, R gives 'R'.
// "IST-5:30" is 5.5 hours east, cut to 5, which is 'E'.
TEST(SystemLog, ZoneLetterFollowsTheLocalOffsetInWholeHours) {
    constexpr std::time_t winter = 1705320000;  // 2024-01-15 12:00 UTC
    constexpr std::time_t summer = 1721044800;  // 2024-07-15 12:00 UTC
    struct Case {
        const char* zone;
        std::time_t moment;
        char letter;
    } cases[] = {
        {"UTC0", winter, 'Z'},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 'A'},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 'B'},
        {"EST5", winter, 'R'},
        {"<+09>-9", winter, 'I'},
        {"<+10>-10", winter, 'K'},  // no "J"
        {"<+12>-12", winter, 'M'},
        {"<-01>1", winter, 'N'},
        {"<-12>12", winter, 'Y'},
        // Half hours are truncated toward zero, on both sides of UTC.
        {"IST-5:30", winter, 'E'},
        {"NST3:30", winter, 'P'},
    };
    for (const Case& c : cases) {
        // Destroyed at the end of each pass, so every case starts from the zone the test program
        // was started with.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(timeZoneLetter(c.moment), c.letter) << c.zone << " at " << c.moment;
    }
}

TEST(SystemLog, WrittenLineEndsItsTimestampInTheLocalZoneLetter) {
    struct Case {
        const char* zone;
        char letter;
    } cases[] = {{"EST5", 'R'}, {"UTC0", 'Z'}};
    for (const Case& c : cases) {
        Sandbox sandbox;
        ASSERT_EQ(runIn(sandbox.path(),
                        [&] {
                            // Set in the child without a call to tzset, so writeLog has to pick
                            // the zone up by itself. The change ends with the child and needs no
                            // restoring.
                            setenv("TZ", c.zone, 1);
                            return exitCodeFor(writeLog("zoned"));
                        }),
                  0);
        auto lines = linesOf(sandbox.read(logName));
        ASSERT_EQ(lines.size(), 1u);
        auto line = parseLogLine(lines[0]);
        ASSERT_TRUE(line) << lines[0];
        EXPECT_EQ(line->zone, c.letter) << c.zone;
    }
}

// The limit is 5000000 bytes, inclusive, and is compared with the size before the new line is
// added. A log of 4999999 bytes is therefore still appended to, although the line takes it past
// the limit.
TEST(SystemLog, FullLogBecomesGenerationOneBeforeTheNextLine) {
    struct Case {
        std::size_t size;
        bool rotated;
    } cases[] = {{4999999, false}, {5000000, true}, {5000001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Sandbox sandbox;
        std::string full(c.size, 'x');
        // Ends the old content with a line break, so that the new line starts on a line of its
        // own.
        full.back() = '\n';
        sandbox.write(logName, full);
        ASSERT_EQ(runIn(sandbox.path(), [] { return exitCodeFor(writeLog("next line")); }), 0);

        std::string log = sandbox.read(logName);
        if (c.rotated) {
            ASSERT_TRUE(sandbox.exists("daxo.syslog.001"));
            EXPECT_EQ(sandbox.read("daxo.syslog.001"), full);
            auto lines = linesOf(log);
            ASSERT_EQ(lines.size(), 1u);
            ASSERT_TRUE(parseLogLine(lines[0]));
            EXPECT_EQ(parseLogLine(lines[0])->message, "next line");
        } else {
            EXPECT_FALSE(sandbox.exists("daxo.syslog.001"));
            ASSERT_GT(log.size(), full.size());
            // Without a rotation the old bytes stay untouched in front and the new line follows
            // them.
            EXPECT_EQ(log.substr(0, full.size()), full);
        }
    }
}

// Each generation moves up by one number and the log becomes generation 1. With all five present,
// the old 4 takes the place of the old 5 and no 6 appears. A gap is not closed: from 1 and 3 come
// 2 and 4, next to the new 1, so 3 and 5 are absent.
TEST(SystemLog, RotationMovesGenerationsUpAndDropsTheFifth) {
    struct Case {
        const char* name;
        std::vector<int> present;
        // Generation after the rotation -> the generation (0: the log) it was before.
        std::map<int, int> expected;
        std::vector<int> absent;
    } cases[] = {
        {"all five", {1, 2, 3, 4, 5}, {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}}, {6}},
        {"gap at two", {1, 3}, {{1, 0}, {2, 1}, {4, 3}}, {3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        auto generation = [](int n) { return formatted("daxo.syslog.%03d", n); };
        auto contentOf = [](int n) { return "generation " + std::to_string(n) + "\n"; };
        // Exactly the size at which the next write rotates.
        sandbox.write(logName, std::string(5000000, 'x'));
        for (int n : c.present) {
            sandbox.write(generation(n), contentOf(n));
        }
        ASSERT_EQ(runIn(sandbox.path(), [] { return exitCodeFor(writeLog("fresh")); }), 0);

        for (auto [after, before] : c.expected) {
            ASSERT_TRUE(sandbox.exists(generation(after))) << after;
            if (before == 0) {
                EXPECT_EQ(sandbox.read(generation(after)), std::string(5000000, 'x'));
            } else {
                EXPECT_EQ(sandbox.read(generation(after)), contentOf(before)) << after;
            }
        }
        for (int n : c.absent) {
            EXPECT_FALSE(sandbox.exists(generation(n))) << n;
        }
        EXPECT_EQ(linesOf(sandbox.read(logName)).size(), 1u);
    }
}

// The limit holds for each line within a message. A line of 1024 characters passes whole, while
// one of 1025 is cut to 1023 and ends the message: "short", 1025 times 'c' and "third" leave
// "short" and 1023 times 'c'.
TEST(SystemLog, OverlongLineIsCutAndTheLinesAfterItDropped) {
    std::string line1023(1023, 'a');
    std::string line1024(1024, 'b');
    std::string line1025(1025, 'c');
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    } cases[] = {
        {"1025 first", line1025 + "\nnext line", std::string(1023, 'c')},
        {"1025 last", line1025, std::string(1023, 'c')},
        {"1024 whole", line1024 + "\nnext line", line1024 + "\nnext line"},
        {"1025 second", "short\n" + line1025 + "\nthird", "short\n" + std::string(1023, 'c')},
        {"1024 second", "short\n" + line1024, "short\n" + line1024},
        {"1023 last", line1023, line1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        ASSERT_EQ(
            runIn(sandbox.path(), [&] { return exitCodeFor(writeLog("%s", c.message.c_str())); }),
            0);
        std::string log = sandbox.read(logName);
        // The first " : " closes the prefix. The text is cut out by hand and not with parseLogLine
        // because a message here can span several lines. After a cut, too, exactly one line break
        // must close the entry.
        std::size_t start = log.find(" : ");
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(log.substr(start + 3), c.written + "\n");
    }
}

// The 40 lines of 100 bytes, breaks included, make 4000 bytes. Each line is far below the limit
// for a single line, so only the size of the whole buffer can cut this message.
TEST(SystemLog, MessageBeyondTheLineBufferIsCutAndStillEndsTheLine) {
    std::string message;
    for (int i = 0; i < 40; ++i) {
        message += std::string(99, 'm') + "\n";
    }
    Sandbox sandbox;
    ASSERT_EQ(runIn(sandbox.path(),
                    [&] {
                        if (writeLog("%s", message.c_str()) != 0 || writeLog("after") != 0) {
                            return 1;
                        }
                        return 0;
                    }),
              0);
    std::string log = sandbox.read(logName);
    // The search starts just before the final line break and so finds the break that ends the
    // first entry. Its position plus one is the length of that entry. Had the cut lost that break,
    // "after" would not start a line and would fail to parse.
    std::size_t second = log.rfind('\n', log.size() - 2);
    ASSERT_NE(second, std::string::npos);
    // The first entry, line break included, fits the 2047 bytes of the line buffer.
    EXPECT_LE(second + 1, 2047u);
    // The length leaves out the closing line break, which would otherwise become part of the
    // message.
    auto last = parseLogLine(log.substr(second + 1, log.size() - second - 2));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->counter, 1u);
    EXPECT_EQ(last->message, "after");
}

// The report comes first and the log line second in the same child. The log line must still carry
// counter 0, which shows that a report does not use up a number.
TEST(SystemLog, ReportGoesToStderrWithTheShortPrefixAndNoCount) {
    Sandbox sandbox;
    std::string errors = sandbox.file("stderr.txt");
    ASSERT_EQ(runIn(sandbox.path(),
                    [&] {
                        if (!redirectStderr(errors)) {
                            return 100;
                        }
                        if (reportToStderr("problem %d <%s>", 7, "seven") != 0) {
                            return 1;
                        }
                        return exitCodeFor(writeLog("counted"));
                    }),
              0);
    auto reported = linesOf(readFile(errors));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(afterShortPrefix(reported[0]), "problem 7 <seven>") << reported[0];
    auto line = parseLogLine(linesOf(sandbox.read(logName)).at(0));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->counter, 0u);
}

// The number is padded to two places, so 2 appears as "(errno= 2)", and the text ends in a blank.
TEST(SystemLog, ErrnoTextNamesTheNumberAndTheSystemMessage) {
    struct Case {
        int error;
        const char* text;
    } cases[] = {{EACCES, "(errno=13): Permission denied "},
                 {ENOENT, "(errno= 2): No such file or directory "}};
    for (const Case& c : cases) {
        // Set directly before the call, because any library call in between may change errno.
        errno = c.error;
        EXPECT_STREQ(errnoText(), c.text);
    }
}

TEST(SystemLog, UnwritableDirectoryGivesOpenFailureOnStderr) {
    Sandbox sandbox;
    std::string locked = sandbox.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    std::string errors = sandbox.file("stderr.txt");
    // Mode 0555 does not stop root from creating files, so the child drops its privileges before
    // it writes. The parent remembers whether it was root, since only then must the reports name
    // the user nobody.
    bool asNobody = geteuid() == 0;
    ASSERT_EQ(runIn(locked,
                    [&] {
                        // The error file is opened first: an open descriptor stays writable after
                        // the change of user, while creating the file might no longer be allowed.
                        if (!redirectStderr(errors) || !vemra_test::dropPrivileges()) {
                            return 100;
                        }
                        int status = writeLog("never written");
                        if (holdsLogOpen()) {
                            return 101;
                        }
                        return exitCodeFor(status);
                    }),
              3);
    EXPECT_FALSE(std::filesystem::exists(locked + "/" + logName));

    auto reported = linesOf(readFile(errors));
    // The log's path is first refused, then tried again as the default. As both are the same path
    // here, the second attempt fails too and gives the second report.
    ASSERT_EQ(reported.size(), 2u);
    const char* expected[] = {
        "Could not use ./daxo.syslog as log file - using default ./daxo.syslog",
        "opening logfile <./daxo.syslog> failed: (errno=13): Permission denied "};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(afterShortPrefix(reported[i]), expected[i]) << reported[i];
        if (asNobody) {
            EXPECT_NE(reported[i].find(" 65534(nobody) "), std::string::npos) << reported[i];
        }
    }
}

TEST(SystemLog, FailedWriteGivesWriteFailureAndClosesTheLog) {
    Sandbox sandbox;
    std::string errors = sandbox.file("stderr.txt");
    ASSERT_EQ(runIn(sandbox.path(),
                    [&] {
                        if (!redirectStderr(errors)) {
                            return 100;
                        }
                        // The file-size limit lets the first part of the line through and
                        // fails the rest.
                        signal(SIGXFSZ, SIG_IGN);
                        // The prefix and 1000 characters need more than 512 bytes, so the write
                        // breaks off in the middle of the line. The limit also covers the
                        // redirected error stream, but the one short report fits below it. With
                        // SIGXFSZ ignored, going over the limit gives error 27 and does not kill
                        // the child.
                        rlimit limit{512, 512};
                        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                            return 101;
                        }
                        int status = writeLog("%s", std::string(1000, 'w').c_str());
                        if (holdsLogOpen()) {
                            return 102;
                        }
                        return exitCodeFor(status);
                    }),
              5);
    auto reported = linesOf(readFile(errors));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(afterShortPrefix(reported[0]),
              "writing to logfile <./daxo.syslog> failed: (errno=27): File too large ");
}

// Takes a write lock on the first byte of `path` for this open file description.
int lockFirstByte(const std::string& path) {
    int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed as a whole because F_OFD_SETLK demands that l_pid is 0.
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_start = 0;
    firstByte.l_len = 1;
    // F_OFD_SETLK does not wait: a byte locked elsewhere gives -1, as a failed open does. The lock
    // belongs to the open file description, so it lasts until the last descriptor for it is
    // closed. On success the caller owns the descriptor and releases the lock by closing it.
    if (file >= 0 && fcntl(file, F_OFD_SETLK, &firstByte) != 0) {
        close(file);
        return -1;
    }
    return file;
}

TEST(SystemLog, WriterWaitsWhileAnotherHoldsTheFirstByte) {
    Sandbox sandbox;
    // The log must exist before it can be locked. It may be empty, as a lock may cover a byte
    // beyond the end of the file.
    sandbox.write(logName, "");
    int holder = lockFirstByte(sandbox.file(logName));
    ASSERT_GE(holder, 0);

    vemra_test::Signal started;
    ChildProcess writer([&] {
        // The inherited descriptor shares the holder's lock; only the parent's must hold it.
        close(holder);
        if (chdir(sandbox.path().c_str()) != 0) {
            return 200;
        }
        // Sent right before the write, so that the parent's half second is spent on the write and
        // not on starting the child.
        started.notify();
        return exitCodeFor(writeLog("after the holder"));
    });
    ASSERT_TRUE(started.waitFor());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A writer that did not wait would have appended by now.
    EXPECT_EQ(sandbox.read(logName), "");

    // The child has closed its copy, so this closes the last descriptor and releases the lock that
    // the writer is waiting for.
    close(holder);
    ASSERT_EQ(writer.wait(), 0);
    auto lines = linesOf(sandbox.read(logName));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(parseLogLine(lines[0]));
    EXPECT_EQ(parseLogLine(lines[0])->message, "after the holder");
}

// A message long enough that an unguarded writer would be cut into by another.
std::string payload(int writer, int index) {
    // The writer must be a single digit, since a test reads it back as the character at index 7,
    // right after "writer ". The length runs from 200 to 249 with the index and the letter depends
    // on the writer: writer 2, index 7 gives 207 times 'c'.
    return "writer " + std::to_string(writer) + " line " + std::to_string(index) + " " +
           std::string(200 + index % 50, static_cast<char>('a' + writer));
}

// All children are started before the first is waited for, so their writes can overlap. The 1800
// lines stay well below the 5000000 bytes at which the log would rotate, so all of them are found
// in one file.
TEST(SystemLog, ConcurrentProcessesLeaveOnlyWholeLines) {
    constexpr int writers = 6;
    constexpr int linesPerWriter = 300;
    Sandbox sandbox;
    {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int w = 0; w < writers; ++w) {
            children.push_back(std::make_unique<ChildProcess>([&, w] {
                if (chdir(sandbox.path().c_str()) != 0) {
                    return 200;
                }
                for (int i = 0; i < linesPerWriter; ++i) {
                    if (writeLog("%s", payload(w, i).c_str()) != 0) {
                        return 1;
                    }
                }
                return 0;
            }));
        }
        for (auto& child : children) {
            ASSERT_EQ(child->wait(), 0);
        }
    }

    auto lines = linesOf(sandbox.read(logName));
    // A lost line or one split by another writer changes this number or fails to parse below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * linesPerWriter));
    // Per process: the counters in file order, and the lines' texts.
    std::map<std::string, std::vector<unsigned>> countersOf;
    std::map<std::string, std::vector<std::string>> messagesOf;
    for (const std::string& text : lines) {
        auto line = parseLogLine(text);
        ASSERT_TRUE(line) << text;
        countersOf[line->processText].push_back(line->counter);
        messagesOf[line->processText].push_back(line->message);
    }
    ASSERT_EQ(countersOf.size(), static_cast<std::size_t>(writers));
    std::set<int> writersSeen;
    for (const auto& [process, messages] : messagesOf) {
        // The file does not say which writer got which process id, so the writer is read from the
        // message. The process's lines must then be that writer's payloads in order, with counters
        // from 0 to 299, as each process counts for itself.
        int w = messages.front()[7] - '0';
        writersSeen.insert(w);
        for (int i = 0; i < linesPerWriter; ++i) {
            ASSERT_EQ(messages[i], payload(w, i)) << process;
            ASSERT_EQ(countersOf[process][i], static_cast<unsigned>(i)) << process;
        }
    }
    // Each process must have turned out to be a different writer.
    EXPECT_EQ(writersSeen.size(), static_cast<std::size_t>(writers));
}

// All threads run in one child and share its counter, so the 800 lines must be numbered 0 to 799
// in file order, whichever thread wrote them.
TEST(SystemLog, ThreadsOfOneProcessCountInTheOrderOfTheirLines) {
    constexpr int threads = 4;
    constexpr int linesPerThread = 200;
    Sandbox sandbox;
    ASSERT_EQ(runIn(sandbox.path(),
                    [&] {
                        // Atomic because the threads may fail at the same time. It is read only
                        // after every thread has been joined.
                        std::atomic<int> failures{0};
                        std::vector<std::thread> writers;
                        for (int t = 0; t < threads; ++t) {
                            // The thread number is captured by value, as the loop goes on changing
                            // t while the threads run.
                            writers.emplace_back([&, t] {
                                for (int i = 0; i < linesPerThread; ++i) {
                                    if (writeLog("%s", payload(t, i).c_str()) != 0) {
                                        ++failures;
                                    }
                                }
                            });
                        }
                        for (auto& writer : writers) {
                            writer.join();
                        }
                        return failures.load() == 0 ? 0 : 1;
                    }),
              0);

    auto lines = linesOf(sandbox.read(logName));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
    std::set<std::string> threadTexts;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        auto line = parseLogLine(lines[n]);
        ASSERT_TRUE(line) << lines[n];
        // The count is taken under the byte lock, so it follows the order in the file.
        ASSERT_EQ(line->counter, n);
        threadTexts.insert(line->threadText);
    }
    // The thread part of the prefix must tell the four writers apart, although they share one
    // process id.
    EXPECT_EQ(threadTexts.size(), static_cast<std::size_t>(threads));
}

}  // namespace
