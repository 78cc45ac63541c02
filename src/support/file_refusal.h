// Why a save refuses to write a file that it could write.
#pragma once

#include <system_error>

namespace Pellux::Util {

enum class FileRefusal {
    // The file was no longer the one read under the lock when the save came to write it.
    replaced = 1,
    // The file belongs to another user and has further names, in a directory that others
    // may write: any of those names may be a hard link planted there to make the saving
    // user write a file of someone else's.
    foreignHardLink = 2,
    // On a network file system, right before the save took effect: the writer's lock is no
    // longer held, or the file is no longer the one read under it.
    lockLost = 3,
};

const std::error_category& fileRefusalCategory();

inline std::error_code make_error_code(FileRefusal refusal) {
    return {static_cast<int>(refusal), fileRefusalCategory()};
}

}  // namespace Pellux::Util

template <>
struct std::is_error_code_enum<Pellux::Util::FileRefusal> : std::true_type {};
