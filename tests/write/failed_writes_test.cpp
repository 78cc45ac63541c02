// A write that fails, at whatever step and for whatever reason, leaves nothing of itself in
// the module: the failing module goes on reading exactly what the file holds, and its next
// successful save writes nothing of the failed change. Each failure is made to happen for
// real: too little address space, a file-size limit, a refused value or name, and an
// allocation failure injected at each allocation of the write in turn, which leaves the file
// as it was whenever the write reports failure, also where it is saved in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness/captured_standard_error.h"
#include "harness/failing_allocation.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::Sandbox;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitized = true;
#else
constexpr bool addressSanitized = false;
#endif
#else
constexpr bool addressSanitized = false;
#endif

// A report function that allocates nothing: the host of a process out of memory.
char lastReport[512];
int reportCount = 0;
void keepReport(const char* message) {
    std::snprintf(lastReport, sizeof lastReport, "%s", message);
    ++reportCount;
}

// With a declaration, a comment and a namespace, so that a copy of the document has all of
// them to leave out.
const char* const configuration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE daxo_vemrakit [\n  <!ATTLIST Top unit CDATA #IMPLIED>\n]>\n"
    "<daxo_vemrakit xmlns:x=\"urn:example\">\n  <!-- margins -->\n  <Printing>\n"
    "    <Margins>\n      <Top value=\"20\" unit=\"mm\"/>\n      <Left value=\"15\"/>\n"
    "    </Margins>\n    <Duplex value=\"on\"/>\n    <x:Extra value=\"ns\"/>\n  </Printing>\n"
    "</daxo_vemrakit>\n";

// The same with an entity that the file refers to: a save short of memory must not pass over
// its declaration, or the file saved no longer parses.
const char* const configurationWithEntity =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE daxo_vemrakit [\n  <!ATTLIST Top unit CDATA #IMPLIED>\n"
    "  <!ENTITY unit \"mm\">\n]>\n"
    "<daxo_vemrakit>\n  <Printing>\n"
    "    <Margins>\n      <Top value=\"20\" unit=\"&unit;\"/>\n      <Left value=\"15\"/>\n"
    "    </Margins>\n    <Duplex value=\"on\"/>\n  </Printing>\n"
    "</daxo_vemrakit>\n";

// The keys whose reading a failed write could change.
const char* const watchedKeys[] = {
    "Printing/Margins/Top", "Printing/Margins/Left", "Printing/Duplex", "Printing/Margins",
    "Printing/New",         "Printing/New/Deep/Key", "Printing/Big"};

// What a module reads of the watched keys: each one's text and query flags.
std::vector<std::string> readingOf(Module& module) {
    std::vector<std::string> reading;
    for (const char* key : watchedKeys) {
        const std::string text = module.getText(key, "(missing)");
        reading.push_back(std::string(key) + " = " +
                          (text.size() > 40 ? text.substr(0, 40) + "..." : text) + ", flags " +
                          std::to_string(module.query(key)));
    }
    return reading;
}

// What the file holds now, as a new module reads it.
std::vector<std::string> readingOfTheFile(const std::string& directory) {
    Module fresh(directory, nullptr);
    return readingOf(fresh);
}

// The failing module reads what the file holds, and its next successful save, of another
// key, carries nothing of the failed write into the file.
void expectNothingOfTheFailureKept(Module& module, const std::string& directory) {
    const std::vector<std::string> onDisk = readingOfTheFile(directory);
    EXPECT_EQ(readingOf(module), onDisk) << "the module serves what the file does not hold";
    ASSERT_EQ(module.setInteger("Elsewhere/Key", 1), CFG_OK);
    EXPECT_EQ(readingOfTheFile(directory), onDisk) << "the next save wrote the failed change";
    EXPECT_NE(vemra_test::parseXmlFile(directory + "/Personal.xml"), nullptr);
}

// A page-aligned soft limit on the address space `headroom` bytes above what is mapped now.
bool limitAddressSpace(size_t headroom) {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        return false;
    }
    std::fclose(statm);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + headroom;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

void liftAddressSpaceLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

std::string largeConfiguration() {
    std::string text = configuration;
    text.erase(text.rfind("</daxo_vemrakit>"));
    text += "  <Filler>\n";
    for (int entry = 0; entry < 100000; ++entry) {
        text += "    <E" + std::to_string(entry) + " value=\"" + std::string(60, 'x') + "\"/>\n";
    }
    return text + "  </Filler>\n</daxo_vemrakit>\n";
}

struct FailureKind {
    const char* name;
    std::string file;
    // Makes the write fail in this child; gives its status.
    std::function<ConfigStatus(Module&)> failingWrite;
    ConfigStatus expected;
};

std::vector<FailureKind> failureKinds() {
    return {
        {"little address space left for the save of a large file", largeConfiguration(),
         [](Module& module) {
             if (addressSanitized) {
                 vemra_test::skipInChild("the address sanitizer needs all the address space");
             }
             // Large blocks come from new mappings then, never from free space in the heap.
             mallopt(M_MMAP_THRESHOLD, 128 * 1024);
             if (!limitAddressSpace(2 * 1024 * 1024)) {
                 ADD_FAILURE() << "cannot limit the address space";
             }
             const ConfigStatus status = module.setText("Printing/Margins/Top", "NEW");
             liftAddressSpaceLimit();
             return status;
         },
         CFG_FAILED},
        {"file-size limit", configuration,
         [](Module& module) {
             signal(SIGXFSZ, SIG_IGN);
             const rlimit fileSize{std::strlen(configuration) + 200, RLIM_INFINITY};
             EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &fileSize), 0);
             const ConfigStatus status =
                 module.setText("Printing/New/Deep/Key", std::string(1000, 'v'));
             const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
             EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
             return status;
         },
         CFG_FAILED},
        {"value whose saved form would not read back", configuration,
         [](Module& module) { return module.setText("Printing/Big", std::string(2000000, '&')); },
         CFG_INVALID_ARGUMENT},
        {"name the file's encoding cannot hold",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<daxo_vemrakit><Printing>"
         "<Margins><Top value=\"20\"/></Margins></Printing></daxo_vemrakit>\n",
         [](Module& module) { return module.setText("Printing/New/\xCE\xA9", "NEW"); },
         CFG_INVALID_ARGUMENT},
    };
}

TEST(FailedWrite, EachKindOfFailureLeavesTheModuleReadingTheFile) {
    for (const FailureKind& kind : failureKinds()) {
        SCOPED_TRACE(kind.name);
        Sandbox sandbox;
        sandbox.write("Personal.xml", kind.file);
        const int status = ChildProcess::checking([&] {
                               Module module(sandbox.path(), keepReport);
                               ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
                               const vemra_test::FileState before =
                                   fileState(sandbox.file("Personal.xml"));
                               reportCount = 0;
                               EXPECT_EQ(kind.failingWrite(module), kind.expected);
                               EXPECT_EQ(reportCount, 1);
                               std::printf("[child] %s: %s\n", kind.name, lastReport);
                               vemra_test::expectUnchanged(before, sandbox.file("Personal.xml"));
                               expectNothingOfTheFailureKept(module, sandbox.path());
                           }).wait(std::chrono::seconds(60));
        EXPECT_TRUE(status == 0 || status == vemra_test::childSkipped) << "child status " << status;
    }
}

ConfigStatus setText(Module& module, const char* path, const char* text) {
    const ConfigKey key = vemra_test::makeKey(path);
    ConfigValue value{};
    value.type = Text;
    value.text = text;
    return vemra_test::underAllocationFailure(
        [&] { return vemra_test::table().setValue(module.handle(), &key, &value); });
}

ConfigStatus deleteKey(Module& module, const char* path) {
    const ConfigKey key = vemra_test::makeKey(path);
    return vemra_test::underAllocationFailure(
        [&] { return vemra_test::table().deleteKey(module.handle(), &key); });
}

// The writes whose every allocation is made to fail in turn, and what a write that reports
// success has stored: the text read at `key` from the file then.
struct InjectedWrite {
    const char* name;
    ConfigStatus (*write)(Module&);
    const char* key;
    const char* stored;
    // Whether the module has parsed the file before the write, or the write parses it.
    bool readBefore = true;
    // libxml2's document copy leaks the nodes it did copy when a later one fails: a write
    // under an open iterator, which changes a copy, cannot be free of leaks.
    bool copies = false;
    // Whether the file belongs to another user, so that root's save writes it in place.
    bool othersFile = false;
    const char* file = configuration;
};

const InjectedWrite injectedWrites[] = {
    {"changing a value",
     [](Module& module) { return setText(module, "Printing/Margins/Top", "NEW"); },
     "Printing/Margins/Top", "NEW"},
    {"changing a value in a file that declares an entity",
     [](Module& module) { return setText(module, "Printing/Margins/Top", "NEW"); },
     "Printing/Margins/Top", "NEW", true, false, false, configurationWithEntity},
    {"changing a value in a file not read before",
     [](Module& module) { return setText(module, "Printing/Margins/Top", "NEW"); },
     "Printing/Margins/Top", "NEW", false},
    {"creating elements",
     [](Module& module) { return setText(module, "Printing/New/Deep/Key", "NEW"); },
     "Printing/New/Deep/Key", "NEW"},
    {"deleting a subtree", [](Module& module) { return deleteKey(module, "Printing/Margins"); },
     "Printing/Margins/Top", "(missing)"},
    {"deleting a missing key", [](Module& module) { return deleteKey(module, "Printing/Nope"); },
     "Printing/Margins/Top", "20"},
    {"changing a value while an iterator is open",
     [](Module& module) {
         const ConfigKey key = vemra_test::makeKey("Printing");
         ConfigIteratorHandle iterator = nullptr;
         EXPECT_EQ(vemra_test::table().openChildren(module.handle(), &key, &iterator), CFG_OK);
         const ConfigStatus status = setText(module, "Printing/Duplex", "off");
         vemra_test::table().closeChildren(iterator);
         return status;
     },
     "Printing/Duplex", "off", true, true},
    {"changing a value of another user's file",
     [](Module& module) { return setText(module, "Printing/Margins/Top", "NEW"); },
     "Printing/Margins/Top", "NEW", true, false, true},
    {"deleting a subtree of another user's file",
     [](Module& module) { return deleteKey(module, "Printing/Margins"); }, "Printing/Margins/Top",
     "(missing)", true, false, true},
};

TEST(FailedWrite, AllocationFailureAtAnyStepLeavesTheModuleReadingTheFile) {
    for (const InjectedWrite& injected : injectedWrites) {
        SCOPED_TRACE(injected.name);
        if (injected.othersFile && geteuid() != 0) {
            continue;  // another user's file needs root
        }
        Sandbox sandbox;
        Sandbox diagnostics;
        const int status =
            ChildProcess::checking([&] {
                vemra_test::installFailingXmlAllocator();
                // libxml2's complaints about the memory it lacks are not the host's to see.
                vemra_test::CapturedStandardError standardError(diagnostics.file("stderr"));
                const int failedBefore = vemra_test::failedPartCount();
                long failing = 0;
                for (;; ++failing) {
                    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
                    sandbox.write("Personal.xml", injected.file);
                    if (injected.othersFile) {
                        ASSERT_EQ(chown(sandbox.file("Personal.xml").c_str(), 65534, 65534), 0);
                    }
                    const std::vector<std::string> before = readingOfTheFile(sandbox.path());
                    Module module(sandbox.path(), keepReport);
                    if (injected.readBefore) {
                        // Parsed and indexed before the failure is armed.
                        ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
                        ASSERT_EQ(module.getInteger("Printing/Margins/Left"), 15);
                    }
                    reportCount = 0;
                    vemra_test::armAllocationFailure(failing);
                    const ConfigStatus result = injected.write(module);
                    if (!vemra_test::failureInjected) {
                        EXPECT_EQ(result, CFG_OK);
                        break;
                    }
                    if (result == CFG_OK) {
                        Module reader(sandbox.path(), nullptr);
                        EXPECT_EQ(reader.getText(injected.key, "(missing)"), injected.stored)
                            << "a write that reported success did not store its change";
                    } else {
                        EXPECT_EQ(reportCount, 1);
                        EXPECT_EQ(readingOfTheFile(sandbox.path()), before)
                            << "a write that reported failure changed the file";
                    }
                    expectNothingOfTheFailureKept(module, sandbox.path());
                    if (vemra_test::failedPartCount() > failedBefore || failing > 20000) {
                        break;
                    }
                }
                EXPECT_EQ(standardError.text(), "");
                if (!injected.copies) {
                    EXPECT_TRUE(vemra_test::leaksNothing());
                }
                std::printf("[child] %s: %ld allocations failed in turn\n", injected.name, failing);
            }).wait(std::chrono::seconds(120));
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
