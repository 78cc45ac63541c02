#include "support/network_file_system.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

namespace Pellux::Util {

namespace {

// The f_type magic numbers of statfs (linux/magic.h and the file systems' own sources).
constexpr uint32_t networkFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x01021997,  // 9P
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x564C,      // NCP
    0x0BD00BD0,  // Lustre
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
};

}  // namespace

bool isNetworkFileSystem(const std::string& directory) {
    struct statfs status;
    int result;
    do {
        result = statfs(directory.c_str(), &status);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return false;
    }
    // f_type is a signed word on some targets: compared as the 32-bit magic it holds.
    for (uint32_t type : networkFileSystems) {
        if (static_cast<uint32_t>(status.f_type) == type) {
            return true;
        }
    }
    return false;
}

}  // namespace Pellux::Util
