// A writer waiting for the lock while readers in other processes keep holding overlapping
// shared locks, one taking over before the last lets go: readers that come after the writer
// queue behind it, so the writer gets the exclusive lock once the readers that were there before
// it are gone, however many more keep coming. Checked by the order of events: a reader that
// arrives while the writer waits cannot take the lock even for a moment, and the writer gets
// the lock while readers keep coming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/child_process.h"
#include "harness/sandbox.h"
#include "support/reader_writer_lock.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::Sandbox;
using vemra_test::Signal;

// One process holding a lock of the configuration file until it is told to let go.
class Holder {
  public:
    // With `waiting`, lock() waits (up to a minute); without, it tries once. `events` gets
    // `name` when the lock is held, or `name` in lower case when the one try failed.
    Holder(const std::string& configFile, bool exclusive, bool waiting, int events, char name)
        : child_([=, this]() -> int {
              std::unique_ptr<Pellux::Util::FileLock> lock;
              if (exclusive) {
                  lock = std::make_unique<Pellux::Util::ExclusiveFileLock>(configFile);
              } else {
                  lock = std::make_unique<Pellux::Util::SharedFileLock>(configFile);
              }
              trying_.notify();
              const bool held = lock->lock(waiting ? boost::posix_time::seconds(60)
                                                   : boost::posix_time::seconds(0));
              const char event = held ? name : static_cast<char>(name - 'A' + 'a');
              (void)!write(events, &event, 1);
              if (held) {
                  release_.waitFor(60000);
                  lock->unlock();
              }
              return 0;
          }) {}

    bool startedTrying() { return trying_.waitFor(20000); }
    void release() { release_.notify(); }
    int wait() { return child_.wait(); }

  private:
    Signal trying_;
    Signal release_;
    ChildProcess child_;
};

// The next event a holder wrote.
char nextEvent(int events) {
    pollfd readable{events, POLLIN, 0};
    if (poll(&readable, 1, 30000) != 1) {
        return '?';
    }
    char event = '?';
    return read(events, &event, 1) == 1 ? event : '?';
}

// True once someone holds byte 0 of the lock file for writing: a writer waits at the
// turnstile. Waits for that moment (a writer never takes long to get there).
bool writerAtTurnstile(const std::string& lockFile) {
    const int descriptor = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    bool found = false;
    for (int round = 0; round < 20000 && !found; ++round) {
        struct flock range = {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0;
        range.l_len = 1;
        found = fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type == F_WRLCK;
        if (!found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(descriptor);
    return found;
}

TEST(WriterAmongReaders, ReadersArrivingWhileTheWriterWaitsQueueBehindIt) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", vemra_test::configText("<A value=\"1\"/>"));
    const std::string configFile = sandbox.file("Personal.xml");
    int events[2];
    ASSERT_EQ(pipe(events), 0);

    // Readers overlap before any writer comes: the second takes its shared lock while the
    // first still holds its own.
    auto first = std::make_unique<Holder>(configFile, false, true, events[1], 'A');
    ASSERT_EQ(nextEvent(events[0]), 'A');
    auto second = std::make_unique<Holder>(configFile, false, true, events[1], 'B');
    ASSERT_EQ(nextEvent(events[0]), 'B') << "readers do not share the lock";
    first->release();
    EXPECT_EQ(first->wait(), 0);

    // The writer comes while the second reader holds its lock, and waits at the turnstile.
    Holder writer(configFile, true, true, events[1], 'W');
    ASSERT_TRUE(writer.startedTrying());
    ASSERT_TRUE(writerAtTurnstile(configFile + ".lock"))
        << "the waiting writer does not hold the turnstile";

    // Readers that come now do not get in, not even beside the reader already there: one
    // that tries once is refused at once.
    for (char name : {'C', 'D', 'E'}) {
        Holder late(configFile, false, false, events[1], name);
        EXPECT_EQ(nextEvent(events[0]), name - 'A' + 'a')
            << "a reader got the lock while a writer was waiting";
        late.release();
        EXPECT_EQ(late.wait(), 0);
    }
    // Readers keep coming, each one trying before the one before it lets go. One of them may
    // slip in while the writer, finding the lock free, leaves the turnstile open for a moment
    // to a program waiting for the whole file; then the next reader is behind the writer
    // again. The writer gets the lock before the readers run out.
    std::unique_ptr<Holder> holding = std::move(second);
    std::unique_ptr<Holder> next;
    bool writerHeld = false;
    for (char name = 'F'; name <= 'Z' && !writerHeld; ++name) {
        next = std::make_unique<Holder>(configFile, false, true, events[1], name);
        ASSERT_TRUE(next->startedTrying());
        holding->release();
        EXPECT_EQ(holding->wait(), 0);
        const char event = nextEvent(events[0]);
        writerHeld = event == 'W';
        if (!writerHeld) {
            ASSERT_EQ(event, name) << "neither the writer nor the waiting reader got the lock";
            holding = std::move(next);
        }
    }
    ASSERT_TRUE(writerHeld) << "the writer was starved by a chain of readers";
    writer.release();
    EXPECT_EQ(writer.wait(), 0);
    // The reader that waited behind the writer gets the lock after it.
    EXPECT_NE(nextEvent(events[0]), '?');
    next->release();
    EXPECT_EQ(next->wait(), 0);
    close(events[0]);
    close(events[1]);
}

}  // namespace
