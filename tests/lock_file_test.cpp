// A lock file kept open across operations still locks what the path names, also after the
// file was deleted by hand and in a child after fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "support/child_process.h"
#include "support/file_lock.h"
#include "support/lock_file.h"
#include "support/process_helpers.h"
#include "support/sandbox.h"

using Pellux::Util::ExclusiveFileLock;
using Pellux::Util::LockFile;
using Pellux::Util::SharedFileLock;
using vemra_test::ChildProcess;
using vemra_test::Sandbox;

namespace {

const boost::posix_time::time_duration shortWait = boost::posix_time::milliseconds(100);

}  // namespace

TEST(LockFile, LockFileDeletedByHandIsLeftForTheOneThePathNames) {
    Sandbox sandbox;
    const std::string config = sandbox.file("Personal.xml");
    LockFile writerFile(config);
    LockFile readerFile(config);
    for (LockFile* lockFile : {&writerFile, &readerFile}) {
        ExclusiveFileLock first(*lockFile);
        ASSERT_TRUE(first.lock(shortWait));
    }
    ASSERT_EQ(unlink((config + ".lock").c_str()), 0);
    vemra_test::ForeignLock foreign(config + ".lock", F_WRLCK);
    ASSERT_TRUE(foreign.held());

    ExclusiveFileLock writer(writerFile);
    EXPECT_FALSE(writer.lock(shortWait)) << "locked the deleted file, which guards no one";

    SharedFileLock reader(readerFile);
    ASSERT_TRUE(reader.lock(shortWait)) << "a reader of a current document does not check";
    EXPECT_FALSE(reader.confirm(shortWait)) << "a reader about to parse must check";
}

TEST(LockFile, ChildAfterForkLocksThroughADescriptorOfItsOwn) {
    Sandbox sandbox;
    LockFile lockFile(sandbox.file("Personal.xml"));
    ExclusiveFileLock parentLock(lockFile);
    ASSERT_TRUE(parentLock.lock(shortWait));
    // With the inherited descriptor the child would share the parent's lock and get it.
    ChildProcess child([&lockFile] {
        ExclusiveFileLock childLock(lockFile);
        return childLock.lock(shortWait) ? 1 : 0;
    });
    EXPECT_EQ(child.wait(), 0) << "the child took a lock that its parent holds";
    parentLock.unlock();
    ChildProcess later([&lockFile] {
        ExclusiveFileLock childLock(lockFile);
        return childLock.lock(shortWait) ? 0 : 1;
    });
    EXPECT_EQ(later.wait(), 0) << "the child could not lock a free lock file";
}
