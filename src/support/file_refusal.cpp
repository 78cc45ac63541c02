/*
 * Gives the refusals of a save an error category of their own, so that they travel as
 * std::error_code and std::system_error like system errors, yet their small numbers are never
 * mistaken for errno values.
 */
#include "support/file_refusal.h"

#include <string>

namespace Pellux::Util {
namespace {

class FileRefusalCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "file refusal"; }
    std::string message(int condition) const override {
        switch (static_cast<FileRefusal>(condition)) {
            case FileRefusal::replaced:
                return "the file was replaced while it was being saved";
            case FileRefusal::foreignHardLink:
                return "the file belongs to another user and has further names, in a directory "
                       "that others may write: one of them may be a link planted to redirect "
                       "the save, which is refused";
            case FileRefusal::lockLost:
                return "the lock was lost: the file's lock is no longer held, or the file is "
                       "no longer the one read under it (another machine may have taken the "
                       "lock while this one was cut off); nothing was saved";
        }
        // Reached by a number outside the enumeration, since an error_code can carry any int.
        return "refused";
    }
};

}  // namespace

const std::error_category& fileRefusalCategory() {
    // Categories compare by address, so all codes must share this one object; it is made on first
    // use, which is safe from several threads.
    static const FileRefusalCategory category;
    return category;
}

}  // namespace Pellux::Util
