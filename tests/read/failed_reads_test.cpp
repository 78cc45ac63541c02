// Reads and walks of the tree while memory runs out: an allocation made to fail at each step
// in turn. A call may fail then, but it never gives a wrong answer (a default for a key that
// exists, a child that is not there), never writes its out arguments when it fails, and
// leaves nothing behind that makes a later call answer wrongly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/captured_standard_error.h"
#include "harness/failing_allocation.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "harness/value_calls.h"

namespace {

using vemra_test::makeKey;
using vemra_test::Sandbox;
using vemra_test::table;

// Entity references in attributes make libxml2 join their parts, which allocates.
const char* const configuration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE daxo_vemrakit [<!ENTITY size \"size\"><!ENTITY unit \"mm\">]>\n"
    "<daxo_vemrakit>\n  <Printing>\n"
    "    <Margins>\n      <Top value=\"20\"/>\n      <Left value=\"15&unit;\"/>\n"
    "    </Margins>\n    <Duplex>on both sides</Duplex>\n"
    "    <twoValuesNode name=\"Paper &size;\" value=\"A4\"/>\n  </Printing>\n"
    "</daxo_vemrakit>\n";

template <class Call>
ConfigStatus failing(Call call) {
    return vemra_test::underAllocationFailure(call);
}

// One answer of a call: "failed" when it failed, else what it gave.
using Answers = std::vector<std::string>;

const char* const failedAnswer = "failed";

std::string answerOf(ConfigStatus status, const std::string& given) {
    if (status == CFG_FAILED || status == CFG_NOT_FOUND) {
        return failedAnswer;
    }
    return std::to_string(status) + ": " + given;
}

void readValue(ConfigModuleHandle module, const char* path, int32_t type, Answers& answers) {
    ConfigKey key = makeKey(path, 0, type);
    key.defaultText = "default";
    key.defaultInteger = -1;
    ConfigValue value = vemra_test::preparedRecord();
    const ConfigValue before = value;
    const ConfigStatus status = failing([&] { return table().getValue(module, &key, &value); });
    std::string given;
    if (status != CFG_OK) {
        EXPECT_TRUE(std::memcmp(&value, &before, sizeof value) == 0)
            << path << ": a failed read wrote its record";
    } else if (value.type == Text) {
        given = std::string("text ") + value.text;
        table().freeValue(module, &value);
    } else {
        given = "type " + std::to_string(value.type) + " " + std::to_string(value.integer);
    }
    answers.push_back(std::string(path) + " " + answerOf(status, given));
}

void queryKey(ConfigModuleHandle module, const char* path, Answers& answers) {
    const ConfigKey key = makeKey(path);
    int32_t flags = 0x5eed;
    const ConfigStatus status = failing([&] { return table().queryKey(module, &key, &flags); });
    if (status != CFG_OK) {
        EXPECT_EQ(flags, 0x5eed) << path << ": a failed query wrote its flags";
    }
    answers.push_back(std::string(path) + " query " + answerOf(status, std::to_string(flags)));
}

std::string describeEntry(const ConfigKey& entry) {
    std::string text = std::string(entry.path) + " section " + std::to_string(entry.section) +
                       " type " + std::to_string(entry.valueType);
    if (entry.contentText != nullptr) {
        text += std::string(" content ") + entry.contentText;
    }
    return text;
}

// Every child below `path`, depth first; a step that fails answers "failed" and the walk goes
// on after the child, as a failed nextChild leaves the iterator there.
void walk(ConfigIteratorHandle iterator, Answers& answers, const std::string& where = "Printing",
          int depth = 0) {
    for (int steps = 0; steps < 10; ++steps) {
        ConfigKey entry = makeKey(nullptr);
        entry.valueType = 77;
        const ConfigKey before = entry;
        const ConfigStatus status = failing([&] { return table().nextChild(iterator, &entry); });
        if (status == CFG_NO_MORE_CHILDREN) {
            answers.push_back("end below " + where);
            return;
        }
        if (status != CFG_OK) {
            EXPECT_TRUE(std::memcmp(&entry, &before, sizeof entry) == 0)
                << "a failed step wrote its entry";
            answers.push_back(answerOf(status, ""));
            continue;
        }
        const std::string child = entry.path;
        answers.push_back(answerOf(status, describeEntry(entry)));
        std::free(entry.contentText);
        table().freeEntry(iterator, &entry);
        uint8_t hasChildren = 7;
        const ConfigStatus flagged =
            failing([&] { return table().currentHasChildren(iterator, &hasChildren); });
        answers.push_back(child + " children " + answerOf(flagged, std::to_string(hasChildren)));
        ConfigIteratorHandle below = nullptr;
        const ConfigStatus opened =
            failing([&] { return table().openCurrentChildren(iterator, &below); });
        answers.push_back(child + " opened " + answerOf(opened, ""));
        if (opened == CFG_OK && depth < 3) {
            walk(below, answers, child, depth + 1);
        }
        if (below != nullptr) {
            table().closeChildren(below);
        }
    }
    ADD_FAILURE() << "the walk does not end";
}

// The reads and walks of a host, each call's answer in order.
Answers readEverything(ConfigModuleHandle module) {
    Answers answers;
    readValue(module, "Printing/Margins/Top", Integer, answers);
    readValue(module, "Printing/Margins/Left", Any, answers);
    readValue(module, "Printing/Paper size", Text, answers);
    readValue(module, "Printing/Missing", Integer, answers);
    readValue(module, "Printing/Missing", Text, answers);
    queryKey(module, "Printing/Duplex", answers);
    queryKey(module, "Printing/Nothing", answers);
    const ConfigKey printing = makeKey("Printing");
    ConfigIteratorHandle iterator = nullptr;
    const ConfigStatus opened =
        failing([&] { return table().openChildren(module, &printing, &iterator); });
    answers.push_back("Printing opened " + answerOf(opened, ""));
    if (opened == CFG_OK) {
        walk(iterator, answers);
        table().closeChildren(iterator);
    } else {
        EXPECT_EQ(iterator, nullptr) << "a failed openChildren gave an iterator";
    }
    return answers;
}

char lastReport[512];
void keepReport(const char* message) {
    std::snprintf(lastReport, sizeof lastReport, "%s", message);
}

TEST(FailedRead, AllocationFailureAtAnyStepGivesNoWrongAnswerNowOrLater) {
    Sandbox sandbox;
    Sandbox diagnostics;
    sandbox.write("Personal.xml", configuration);
    const int status =
        vemra_test::ChildProcess::checking([&] {
            vemra_test::installFailingXmlAllocator();
            Answers truth;
            {
                vemra_test::Module module(sandbox.path(), keepReport);
                truth = readEverything(module.handle());
            }
            vemra_test::CapturedStandardError standardError(diagnostics.file("stderr"));

            const int failedBefore = vemra_test::failedPartCount();
            long failed = 0;
            for (;; ++failed) {
                SCOPED_TRACE("allocation " + std::to_string(failed) + " fails");
                vemra_test::Module module(sandbox.path(), keepReport);
                // The failure strikes once, somewhere in the whole sequence of calls; the
                // calls after it show what it left behind.
                vemra_test::armAllocationFailure(failed);
                const Answers answers = readEverything(module.handle());
                const bool injected = vemra_test::failureInjected;
                // A call may fail, and a failed step leaves out the calls on its child.
                for (const std::string& answer : answers) {
                    if (answer.find(failedAnswer) == std::string::npos) {
                        EXPECT_NE(std::find(truth.begin(), truth.end(), answer), truth.end())
                            << "a wrong answer: " << answer;
                    }
                }
                vemra_test::armAllocationFailure(-1);
                EXPECT_EQ(readEverything(module.handle()), truth) << "afterwards";
                if (!injected || vemra_test::failedPartCount() > failedBefore || failed > 20000) {
                    break;
                }
            }
            EXPECT_EQ(standardError.text(), "");
            EXPECT_TRUE(vemra_test::leaksNothing());
            std::printf("[child] %ld allocations failed in turn\n", failed);
        }).wait(std::chrono::seconds(120));
    EXPECT_EQ(status, 0);
}

TEST(FailedRead, AllocationFailureInCreateGivesNoHandleAndLeaksNothing) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", configuration);
    sandbox.write("Shared.xml", configuration);
    const int status =
        vemra_test::ChildProcess::checking([&] {
            vemra_test::installFailingXmlAllocator();
            table();  // loaded before any failure is armed
            // libxml2 initialises itself once per process and cannot do so again after an
            // allocation failed there; a host that failed at that point has no libxml2.
            xmlInitParser();
            long failed = 0;
            for (;; ++failed) {
                SCOPED_TRACE("allocation " + std::to_string(failed) + " fails");
                const auto marker = reinterpret_cast<ConfigModuleHandle>(&failed);
                ConfigModuleHandle module = marker;
                vemra_test::armAllocationFailure(failed);
                const ConfigStatus created = vemra_test::underAllocationFailure(
                    [&] { return table().create(sandbox.path().c_str(), keepReport, &module); });
                const bool injected = vemra_test::failureInjected;
                vemra_test::armAllocationFailure(-1);
                if (created != CFG_OK) {
                    EXPECT_EQ(created, CFG_FAILED);
                    EXPECT_EQ(module, marker) << "a failed create wrote its handle";
                } else {
                    // A module made while memory ran short reads like any other.
                    Answers answers = readEverything(module);
                    EXPECT_EQ(answers.front(), "Printing/Margins/Top 0: type 1 20");
                    EXPECT_EQ(table().destroy(module), CFG_OK);
                }
                if (!injected || failed > 20000) {
                    break;
                }
            }
            EXPECT_TRUE(vemra_test::leaksNothing());
            std::printf("[child] %ld allocations failed in turn\n", failed);
        }).wait(std::chrono::seconds(120));
    EXPECT_EQ(status, 0);
}

}  // namespace
