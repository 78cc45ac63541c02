// Asking whether a lock file is write-locked, without taking any lock.
#pragma once

namespace Pellux::Util {

// True when someone holds a lock on the file open at `descriptor` that would keep a reader
// out: a write lock, as an open-file-description lock or as a POSIX record lock of another
// program. False when no one does, or only readers do. Takes no lock and changes nothing;
// a query the system refuses counts as held, so that the caller takes the lock and meets
// the error there.
bool writerHoldsLock(int descriptor);

}  // namespace Pellux::Util
