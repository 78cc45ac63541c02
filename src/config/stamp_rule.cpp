#include "config/stamp_rule.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>

#include <algorithm>
#include <cstdint>

#include "support/path_parts.h"
#include "support/server_status.h"
#include "support/stale_handle.h"

namespace {

// The status of the file at `path` as its server gives it now. Throws as readFileStamp, with
// `what` as the query's description.
struct stat forcedStatus(const std::string& path, const char* what) {
    struct stat status;
    const int error = Pellux::Util::serverStatus(path, status);
    if (error != 0) {
        throw boost::filesystem::filesystem_error(
            what, path, boost::system::error_code(error, boost::system::system_category()));
    }
    return status;
}

}  // namespace

FileStamp readRevalidatedFileStamp(const std::string& path) {
    // The client trusts the file a name led to for as long as it believes the directory
    // unchanged, and with NFSv4.1 even an open goes to that file, not to the name. The file
    // may have been replaced meanwhile, yet live on at the server (another client still has
    // it open), with the same times to the clock tick: only a directory whose change the
    // client has seen makes it look the name up again. So the directory's status is asked
    // for first, then the file's.
    // The directory's own name is asked of the server the same way, through its parent: a
    // directory moved aside and replaced by another client is then found (a failure leaves
    // the check to the directory's status below).
    const std::string directory = Pellux::Util::parentDirectoryOf(path);
    Pellux::Util::revalidateDirectoryName(directory);
    forcedStatus(directory, "Cannot read the status of the configuration directory");
    return stampOf(forcedStatus(path, "Cannot read the status of the configuration file"));
}

namespace {

constexpr int64_t nanosecondsPerSecond = 1'000'000'000;

int64_t nanosecondsOf(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec;
}

// The coarsest granularity that `time` may have been cut to: whole seconds when its
// nanoseconds are zero (two of them, for the file systems that keep even seconds), else the
// largest power of ten up to a tenth of a second that divides them.
int64_t granularityOf(const timespec& time) {
    if (time.tv_nsec == 0) {
        return 2 * nanosecondsPerSecond;
    }
    int64_t granularity = 1;
    for (int64_t step = 10; step < nanosecondsPerSecond; step *= 10) {
        if (time.tv_nsec % step != 0) {
            break;
        }
        granularity = step;
    }
    return granularity;
}

int64_t measuredClockTick() {
    timespec resolution{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0 || nanosecondsOf(resolution) <= 0) {
        // No coarse clock to ask: the slowest tick of any kernel configuration (100 Hz).
        return 10'000'000;
    }
    return nanosecondsOf(resolution);
}

}  // namespace

StampRule::StampRule(Pellux::Util::FileSystemKind fileSystem)
    : fileSystem_(fileSystem), clockTick_(measuredClockTick()) {}

timespec StampRule::now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME_COARSE, &time);
    return time;
}

FileStamp StampRule::current(const std::string& path) const {
    // A network file system's client answers a plain stat from attributes it keeps for
    // seconds after it last asked the server, so a change another machine made meanwhile
    // would go unseen and a writer would save over it. There the server is asked each time.
    // Elsewhere the kernel's own answer is current.
    if (fileSystem_ == Pellux::Util::FileSystemKind::network) {
        return readRevalidatedFileStamp(path);
    }
    return readFileStamp(path);
}

bool StampRule::proves(const FileStamp& stamp, const timespec& sampledBefore) const {
    // Any change after the sample gives the file a status-change time no earlier than the
    // coarse clock then read, cut to the granularity: later than `changed` as long as
    // `changed` lies more than a granularity and a tick before the sample.
    int64_t bound = std::max(clockTick_, granularityOf(stamp.changed));
    if (fileSystem_ == Pellux::Util::FileSystemKind::network) {
        bound += networkClockAllowance;
    }
    return nanosecondsOf(stamp.changed) < nanosecondsOf(sampledBefore) - bound;
}
