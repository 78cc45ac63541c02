/*
 * Implements exceptions as handles on a shared, reference-counted record, where a null record
 * means no description. Each handle holds one count and each record holds one on its cause, so a
 * chain of causes outlives the handles that built it.
 */
#include "support/exception.h"

#include <utility>

namespace DAXO {

Exception::Info::Info(const ExceptionOrigin& origin, std::string message, Info* cause)
    : file_(origin.file),
      revision_(origin.revision),
      line_(origin.line),
      cause_(cause),
      message_(std::move(message)) {
    if (cause_ != nullptr) {
        cause_->acquire();
    }
}

Exception::Info::~Info() {
    if (cause_ != nullptr) {
        cause_->release();
    }
}

const char* Exception::Info::message() const noexcept {
    return message_.c_str();
}

void Exception::Info::acquire() const noexcept {
    referenceCount_.fetch_add(1, std::memory_order_relaxed);
}

void Exception::Info::release() const noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last hold.
    if (referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

Exception::Exception(const ExceptionOrigin& origin, std::string message)
    : Exception(origin, std::move(message), Exception()) {}

Exception::Exception(const ExceptionOrigin& origin, std::string message, const Exception& cause)
    : info_(new Info(origin, std::move(message), cause.info_)) {
    // A new record starts at count 0; this hold makes it 1.
    info_->acquire();
}

Exception::Exception(const Exception& other) noexcept : std::exception(other), info_(other.info_) {
    if (info_ != nullptr) {
        info_->acquire();
    }
}

Exception& Exception::operator=(const Exception& other) noexcept {
    // Acquire before release: on self-assignment a count of 1 goes to 2 and back, never to 0,
    // which would delete the record still in use.
    if (other.info_ != nullptr) {
        other.info_->acquire();
    }
    if (info_ != nullptr) {
        info_->release();
    }
    info_ = other.info_;
    return *this;
}

Exception::~Exception() {
    if (info_ != nullptr) {
        info_->release();
    }
}

const char* Exception::what() const noexcept {
    return info_ != nullptr ? info_->message() : "No error";
}

int Exception::writeToLog() const noexcept {
    return info_ != nullptr ? info_->writeToLog() : 0;
}

}  // namespace DAXO
