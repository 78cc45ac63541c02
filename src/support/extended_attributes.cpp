/*
 * Lists the source's attribute names, then reads and sets them one by one, reusing a single value
 * buffer. The list and the values go through the same loop, which asks for the size first and then
 * reads. A refused list ends the copy quietly and a refused value or set skips that one attribute,
 * while other errors throw and leave the attributes already set on the target.
 */
#include "support/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "support/file_writing.h"

namespace Pellux::Util {
namespace {

// Errors that say "not this attribute, not here", not that the save failed.
bool isRefusal(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EINVAL || error == ENODATA;
}

// Fills `buffer` with what `query` gives, growing it while the attribute grows meanwhile.
// Gives false when the query is refused.
template <class Query>
bool readGrowing(std::string& buffer, Query query) {
    for (;;) {
        const ssize_t size = query(nullptr, 0);
        if (size < 0) {
            if (isRefusal(errno)) {
                return false;
            }
            throwSystemError(errno);
        }
        buffer.resize(static_cast<size_t>(size));
        const ssize_t read = query(buffer.data(), buffer.size());
        if (read >= 0) {
            buffer.resize(static_cast<size_t>(read));
            return true;
        }
        // ERANGE means the data outgrew the buffer between the two calls, so the loop asks for the
        // size again.
        if (errno != ERANGE) {
            if (isRefusal(errno)) {
                return false;
            }
            throwSystemError(errno);
        }
    }
}

}  // namespace

void copyExtendedAttributes(int from, int to) {
    std::string names;
    if (!readGrowing(names, [from](char* buffer, size_t size) {
            return ::flistxattr(from, buffer, size);
        })) {
        return;
    }
    std::string value;
    // The list holds names that each end in a NUL: "user.a\0user.b\0" gives starts 0 and 7, and
    // ends at 14.
    for (size_t start = 0; start < names.size();) {
        const std::string name(names.c_str() + start);
        start += name.size() + 1;
        if (name.empty() || !readGrowing(value, [from, &name](char* buffer, size_t size) {
                return ::fgetxattr(from, name.c_str(), buffer, size);
            })) {
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
            !isRefusal(errno)) {
            throwSystemError(errno);
        }
    }
}

}  // namespace Pellux::Util
