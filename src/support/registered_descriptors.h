// The descriptors that this process holds open and closes in a forked child: its lock files',
// and the like (an inotify instance).
//
// A lock belongs to the open file that a descriptor refers to, and fork gives the child a
// descriptor of that same open file: a child that inherited one would keep its parent's lock
// alive after the parent died, for as long as the child lives. So every lock file descriptor
// is registered here, and the child closes every registered descriptor right after fork,
// before fork returns; the parent's own descriptors and locks are untouched by that.
// Registered descriptors are also never 0, 1 or 2, so a host that closed its standard streams
// never finds its own output going into a lock file.
#pragma once

#include <string>

namespace Pellux::Util {

// Opens `path` with `flags` (O_CLOEXEC is added) and `mode` as ::open does, moves the
// descriptor to 3 or above and registers it: the descriptor, or -1 with errno set. Retries an
// open interrupted by a signal.
int openLockDescriptor(const std::string& path, int flags, int mode);

// As openLockDescriptor, for a descriptor that `make` gives instead of an open (an inotify
// instance, say): moved to 3 or above and registered, so that a forked child never shares
// it. The descriptor, or -1 with errno set.
int makeRegisteredDescriptor(int (*make)());

// Unregisters and closes a descriptor given by openLockDescriptor or makeRegisteredDescriptor
// in this process.
void closeLockDescriptor(int descriptor);

// Counts the forks this process came out of. A descriptor registered while the count was
// different was closed in the child after that fork and must not be used, nor closed again:
// its number may already name another file.
unsigned long lockForkGeneration();

}  // namespace Pellux::Util
