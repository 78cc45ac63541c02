// Exception kinds of the configuration store and the origin records they carry.
//
// Every failure the store detects itself is thrown as a DerivedException of one kind tag.
// Copies of an exception share one immutable, reference-counted Info record, so throwing and
// catching never copies the message.
#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace DAXO {

// Where a failure was raised. The texts must have static lifetime (string literals): they
// are never copied.
struct ExceptionOrigin {
    ExceptionOrigin(const char* file, const char* revision, int line)
        : file(file), revision(revision), line(line) {}

    const char* file;
    const char* revision;
    int line;
};

class Exception : public std::exception {
  public:
    // The description record shared by every copy of one exception.
    class Info {
      public:
        Info(const ExceptionOrigin& origin, std::string message, Info* cause);
        Info(const Info&) = delete;
        Info& operator=(const Info&) = delete;
        virtual ~Info();

        // The message text; valid while the record lives.
        virtual const char* message() const noexcept;
        // Writes the causes, deepest first, then this record to the system log, one line a
        // record. Returns the status of the last line written (0 on success).
        virtual int writeToLog() const noexcept;

        void acquire() const noexcept;
        // Lets go of one hold; destroys the record when it was the last.
        void release() const noexcept;

        const char* file() const noexcept { return file_; }
        const char* revision() const noexcept { return revision_; }
        int line() const noexcept { return line_; }
        const Info* cause() const noexcept { return cause_; }

      private:
        mutable std::atomic<int> referenceCount_{0};
        const char* file_;
        const char* revision_;
        int line_;
        Info* cause_;
        std::string message_;
    };

    // An exception without description: what() gives "No error".
    Exception() noexcept = default;
    // Throws std::bad_alloc when the record cannot be made.
    Exception(const ExceptionOrigin& origin, std::string message);
    // The same, with the failure that caused this one.
    Exception(const ExceptionOrigin& origin, std::string message, const Exception& cause);
    Exception(const Exception& other) noexcept;
    Exception& operator=(const Exception& other) noexcept;
    ~Exception() override;

    const char* what() const noexcept override;
    // Does nothing for an exception without description; returns 0 then.
    virtual int writeToLog() const noexcept;

    // The shared record, or null for an exception without description.
    const Info* info() const noexcept { return info_; }

  private:
    Info* info_ = nullptr;
};

// One exception kind: the tag only names it. Kinds are unrelated to each other.
template <class Kind, class Base>
class DerivedException : public Base {
  public:
    using Base::Base;
};

struct ArgumentExceptionType {};
struct IOExceptionType {};
struct NotFoundExceptionType {};
struct PermissionExceptionType {};

using ArgumentException = DerivedException<ArgumentExceptionType, Exception>;
using IOException = DerivedException<IOExceptionType, Exception>;
using NotFoundException = DerivedException<NotFoundExceptionType, Exception>;
using PermissionException = DerivedException<PermissionExceptionType, Exception>;

}  // namespace DAXO
