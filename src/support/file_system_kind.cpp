#include "support/file_system_kind.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>

namespace Pellux::Util {

namespace {

// The f_type values of <linux/magic.h> and of the file systems that do not put theirs there.
constexpr uint32_t networkFileSystemTypes[] = {
    0x6969,      // NFS, every version
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2 and SMB3
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // kAFS
    0x01021997,  // 9p
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x65735546,  // FUSE (sshfs, s3fs, GlusterFS and the like)
    0x564C,      // NCP
    0x0BD00BD0,  // Lustre
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
};

FileSystemKind kindOf(const struct statfs& fileSystem) {
    const auto type = static_cast<uint32_t>(fileSystem.f_type);
    for (const uint32_t networkType : networkFileSystemTypes) {
        if (type == networkType) {
            return FileSystemKind::network;
        }
    }
    return FileSystemKind::local;
}

}  // namespace

FileSystemKind fileSystemKindOf(const std::string& path) {
    struct statfs fileSystem;
    int result;
    do {
        result = statfs(path.c_str(), &fileSystem);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? kindOf(fileSystem) : FileSystemKind::local;
}

FileSystemKind fileSystemKindOf(int descriptor) {
    struct statfs fileSystem;
    int result;
    do {
        result = fstatfs(descriptor, &fileSystem);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? kindOf(fileSystem) : FileSystemKind::local;
}

}  // namespace Pellux::Util
