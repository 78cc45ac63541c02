/*
 * Tests the exception classes from three sides: which handlers catch each kind, how long the
 * record behind an exception stays readable, and what writeToLog leaves on disk. The catch checks
 * are templates that throw the kind they are given, so the four kinds go through the same steps.
 * The log tests pass a body to loggedMessages, which runs it in a child process inside a sandbox,
 * waits for it to end and then reads daxo.syslog from the parent. The child's exit code carries
 * the result of writeToLog back, while the file carries the text.
 */
#include "support/exception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/sandbox.h"

namespace {

using DAXO::ArgumentException;
using DAXO::Exception;
using DAXO::ExceptionOrigin;
using DAXO::IOException;
using DAXO::NotFoundException;
using DAXO::PermissionException;
using vemra_test::ChildProcess;
using vemra_test::Sandbox;

constexpr char storeUnit[] = "ConfigModule.cpp";
constexpr char storeRevision[] = "$Revision: 1.4 $";

// Unit and revision are the same for each origin made here, so the line number is what tells two
// records apart in the checks below.
ExceptionOrigin storeOrigin(int line) {
    return ExceptionOrigin(storeUnit, storeRevision, line);
}

// Which of the four kind handlers, in the order argument, input/output, not found,
// permission, catch an exception thrown as `Thrown`.
template <class Thrown>
std::array<bool, 4> kindHandlersCatching() {
    std::array<bool, 4> caught{};
    // The handler type travels in an empty std::type_identity tag, so no Handler object has to be
    // built to name it.
    auto tryHandler = [](auto handlerTag) {
        using Handler = typename decltype(handlerTag)::type;
        try {
            // The catch-all is reached only when Thrown is neither Handler nor derived from it. If
            // one kind were derived from another, a second slot of the array would turn true.
            throw Thrown(storeOrigin(1), "thrown");
        } catch (const Handler&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    caught[0] = tryHandler(std::type_identity<ArgumentException>{});
    caught[1] = tryHandler(std::type_identity<IOException>{});
    caught[2] = tryHandler(std::type_identity<NotFoundException>{});
    caught[3] = tryHandler(std::type_identity<PermissionException>{});
    return caught;
}

template <class Thrown>
void expectCaughtByBaseHandlers() {
    try {
        throw Thrown(storeOrigin(2), "as base");
    } catch (const Exception& caught) {
        EXPECT_STREQ(caught.what(), "as base");
    } catch (...) {
        ADD_FAILURE() << "not caught as DAXO::Exception";
    }
    // A second throw is needed because the handler above has already consumed the first exception.
    try {
        throw Thrown(storeOrigin(3), "as standard");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "as standard");
    } catch (...) {
        ADD_FAILURE() << "not caught as std::exception";
    }
}

TEST(Exception, EachKindIsCaughtByItsOwnHandlerAndTheBasesOnly) {
    using Caught = std::array<bool, 4>;
    // The parentheses around the braced list keep the preprocessor from taking its commas as
    // separators of macro arguments.
    EXPECT_EQ(kindHandlersCatching<ArgumentException>(), (Caught{true, false, false, false}));
    EXPECT_EQ(kindHandlersCatching<IOException>(), (Caught{false, true, false, false}));
    EXPECT_EQ(kindHandlersCatching<NotFoundException>(), (Caught{false, false, true, false}));
    EXPECT_EQ(kindHandlersCatching<PermissionException>(), (Caught{false, false, false, true}));
    expectCaughtByBaseHandlers<ArgumentException>();
    expectCaughtByBaseHandlers<IOException>();
    expectCaughtByBaseHandlers<NotFoundException>();
    expectCaughtByBaseHandlers<PermissionException>();
}

TEST(Exception, WhatGivesTheMessageAloneOrNoError) {
    EXPECT_STREQ(Exception().what(), "No error");
    // An exception without a description has no record at all, so info() has to be tested for null
    // before it is used, although what() still gives a text.
    EXPECT_EQ(Exception().info(), nullptr);
    // Percent signs and an empty text are messages like any other.
    for (const char* message : {"Key <Personal/a/b> not found", "100% %s %d", ""}) {
        NotFoundException raised(storeOrigin(157), message);
        EXPECT_STREQ(raised.what(), message);
        ASSERT_NE(raised.info(), nullptr);
        EXPECT_STREQ(raised.info()->file(), storeUnit);
        EXPECT_STREQ(raised.info()->revision(), storeRevision);
        EXPECT_EQ(raised.info()->line(), 157);
    }
}

TEST(Exception, CopiesShareTheRecordAndOutliveTheOriginal) {
    auto original = std::make_unique<IOException>(storeOrigin(10), "file busy");
    IOException copy(*original);
    Exception assigned;
    // The target is a plain Exception, so the assignment drops the kind but must still take over
    // the same record.
    assigned = *original;
    EXPECT_EQ(copy.info(), original->info());
    EXPECT_EQ(assigned.info(), original->info());
    // Shared, not copied: the very same text.
    EXPECT_EQ(copy.what(), original->what());

    // Two holders of the record remain after this, and their texts must stay valid without the
    // object that first created it.
    original.reset();
    EXPECT_STREQ(copy.what(), "file busy");
    // Self-assignment must not let go of the record before taking it again, or the text read next
    // would be gone.
    assigned = assigned;
    EXPECT_STREQ(assigned.what(), "file busy");
    assigned = Exception();
    EXPECT_STREQ(assigned.what(), "No error");
    EXPECT_STREQ(copy.what(), "file busy");
}

TEST(Exception, CauseOutlivesTheExceptionThatCarriedIt) {
    auto cause = std::make_unique<NotFoundException>(storeOrigin(20), "no such file");
    ArgumentException outer(storeOrigin(21), "cannot read", *cause);
    // The cause is destroyed before it is looked at, so outer must itself keep the cause's record
    // alive.
    cause.reset();
    ASSERT_NE(outer.info()->cause(), nullptr);
    EXPECT_STREQ(outer.info()->cause()->message(), "no such file");
    EXPECT_EQ(outer.info()->cause()->line(), 20);
    EXPECT_EQ(Exception(storeOrigin(22), "no cause").info()->cause(), nullptr);
}

TEST(Exception, RethrownThroughTheBaseHandlerKeepsItsKindAndText) {
    try {
        try {
            throw NotFoundException(storeOrigin(30), "key missing");
        } catch (const Exception&) {
            // A bare throw passes on the exception object in flight. Throwing a copy made from the
            // base reference would turn it into a plain Exception, and the handler below would
            // miss it.
            throw;
        }
    } catch (const NotFoundException& caught) {
        EXPECT_STREQ(caught.what(), "key missing");
        return;
    } catch (...) {
    }
    ADD_FAILURE() << "not caught as its own kind";
}

// The messages of the log lines written in a child that runs `body` in `sandbox`.
std::vector<std::string> loggedMessages(const Sandbox& sandbox, const std::function<int()>& body,
                                        int expectedExit = 0) {
    // The working directory belongs to the whole process, so it is changed in a child and the test
    // runner keeps its own. Exit code 200 sets a failed chdir apart from the 0 and 1 that the
    // bodies return.
    ChildProcess child([&] {
        if (chdir(sandbox.path().c_str()) != 0) {
            return 200;
        }
        return body();
    });
    // Waiting comes before reading, so that the child has finished writing its log.
    EXPECT_EQ(child.wait(), expectedExit);
    std::vector<std::string> messages;
    if (!sandbox.exists("daxo.syslog")) {
        return messages;
    }
    // The message follows the line counter: "... (no moduleid) <counter> : <message>".
    std::istringstream log(sandbox.read("daxo.syslog"));
    for (std::string text; std::getline(log, text);) {
        // The search for " : " begins at the marker, so an earlier one is not mistaken for the
        // separator, and a later one stays part of the message. In "x (no moduleid) 1 : Loading"
        // the marker is at 1, the separator at 17 and the message at 20. A line without the marker
        // is kept whole, so that the failed comparison shows it.
        std::size_t module = text.find(" (no moduleid) ");
        std::size_t start = module == std::string::npos ? module : text.find(" : ", module);
        EXPECT_NE(start, std::string::npos) << text;
        messages.push_back(start == std::string::npos ? text : text.substr(start + 3));
    }
    return messages;
}

TEST(Exception, ChainOfCausesIsLoggedDeepestFirst) {
    Sandbox sandbox;
    auto messages = loggedMessages(sandbox, [] {
        Exception deepest(storeOrigin(101), "Configuration file <Personal.xml> not found");
        Exception middle(storeOrigin(120), "Loading failed", deepest);
        try {
            throw IOException(storeOrigin(157), "Key <a/b> unusable", middle);
        } catch (const Exception& caught) {
            // One call on the outermost exception writes the whole chain: 157 holds 120, which
            // holds 101, and the lines appear as 101, 120, 157.
            return caught.writeToLog() == 0 ? 0 : 1;
        }
    });
    std::vector<std::string> expected = {
        "ConfigModule.cpp $Revision: 1.4 $ 101: Configuration file <Personal.xml> not found",
        "ConfigModule.cpp $Revision: 1.4 $ 120: Loading failed",
        "ConfigModule.cpp $Revision: 1.4 $ 157: Key <a/b> unusable"};
    EXPECT_EQ(messages, expected);
}

TEST(Exception, MessageIsLoggedLiterally) {
    Sandbox sandbox;
    auto messages = loggedMessages(sandbox, [] {
        // The text has to reach the log as data. Used as a format, its %s, %d and %n would act on
        // arguments that nobody passed.
        return PermissionException(storeOrigin(7), "50% of %s %d%n").writeToLog() == 0 ? 0 : 1;
    });
    EXPECT_EQ(messages,
              std::vector<std::string>{"ConfigModule.cpp $Revision: 1.4 $ 7: 50% of %s %d%n"});
}

// A record whose message gives no text.
class RecordWithoutText : public Exception::Info {
  public:
    using Info::Info;
    // This reaches the log only if writeToLog asks message() instead of reading the stored text,
    // so "unused" must not show up in the line.
    const char* message() const noexcept override { return nullptr; }
};

TEST(Exception, MissingMessageIsLoggedAsNull) {
    Sandbox sandbox;
    auto messages = loggedMessages(sandbox, [] {
        RecordWithoutText record(storeOrigin(12), "unused", nullptr);
        return record.writeToLog() == 0 ? 0 : 1;
    });
    EXPECT_EQ(messages, std::vector<std::string>{"ConfigModule.cpp $Revision: 1.4 $ 12: (null)"});
}

TEST(Exception, ExceptionWithoutDescriptionLogsNothing) {
    Sandbox sandbox;
    auto messages = loggedMessages(sandbox, [] { return Exception().writeToLog() == 0 ? 0 : 1; });
    EXPECT_TRUE(messages.empty());
    // An empty list would also result from an empty log file, so the absence of the file is
    // checked separately.
    EXPECT_FALSE(sandbox.exists("daxo.syslog"));
}

}  // namespace
