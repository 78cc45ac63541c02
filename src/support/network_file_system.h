// Whether a directory lies on a network file system.
#pragma once

#include <string>

namespace Pellux::Util {

// True when `directory` lies on a file system whose changes may come from other machines
// (NFS, SMB/CIFS, AFS, 9P, Ceph, Lustre and the like), where inotify sees only what this
// machine does. False for local file systems and when the directory's file system cannot be
// asked.
bool isNetworkFileSystem(const std::string& directory);

}  // namespace Pellux::Util
