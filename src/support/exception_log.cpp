#include "support/exception.h"
#include "support/system_log.h"

namespace DAXO {

// The causes go first, so that the log reads in the order the failures happened.
int Exception::Info::writeToLog() const noexcept {
    if (cause_ != nullptr) {
        cause_->writeToLog();
    }
    const char* text = message();
    return Pellux::Util::writeLog("%s %s %d: %s", file_, revision_, line_,
                                  text != nullptr ? text : "(null)");
}

}  // namespace DAXO
