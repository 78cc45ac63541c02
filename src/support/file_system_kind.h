// What kind of file system holds a configuration directory, as far as the freshness of a
// file's status is concerned.
#pragma once

#include <string>

namespace Pellux::Util {

// local: the kernel knows every change to a file the moment it is made, so a file's status
// always tells the latest write. network: the file lives on a server and the client may answer
// a status query from attributes it cached for seconds, missing a change another machine
// made (NFS, SMB and CIFS, AFS, 9p, Ceph, Coda, NCP, the cluster file systems Lustre, GFS2 and
// OCFS2, and FUSE, whose daemons are often network clients). There, too, inotify sees only the
// changes made on this machine.
enum class FileSystemKind { local, network };

// The kind of the file system that holds `path`. local when the system cannot tell: the
// operations on the directory then report its failure themselves.
FileSystemKind fileSystemKindOf(const std::string& path);
// The same for the file open as `descriptor`.
FileSystemKind fileSystemKindOf(int descriptor);

}  // namespace Pellux::Util
