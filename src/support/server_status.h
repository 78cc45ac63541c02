// Asking a network file system's server, not the client's caches, what a path names.
#pragma once

#include <sys/stat.h>

#include <string>

namespace Pellux::Util {

// The status of `path` (following symbolic links) as its server gives it now: statx with
// AT_STATX_FORCE_SYNC, a stale handle looked up again a few times. On a local file system,
// the plain status. 0, or the errno.
int serverStatus(const std::string& path, struct stat& status);

// Makes the next lookup of the name `directory` ask the server where the name may have come
// to lead elsewhere. A network file system's client trusts a name it looked up for as long as
// it believes the directory that holds the name unchanged (up to a minute by default), even
// when it asks the server for the status of what the name led to: so a directory that another
// client moved aside and put back under its name (mv conf conf.old; cp -a conf.old conf)
// would still be found under the old one. This asks the server for the status of the
// directory's parent, which shows the parent changed, and the client then looks the name up
// again. A change further up (the parent itself moved aside) is not seen until the client's
// caches time out. 0, or the errno of the parent's status.
int revalidateDirectoryName(const std::string& directory);

}  // namespace Pellux::Util
