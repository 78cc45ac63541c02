// Every lock a call takes is gone when the call returns, whichever way it fails: checked from
// another process, which must be able to take a write lock on the lock file at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::statusName;
using vemra_test::table;

const char configName[] = "Personal.xml";
const char lockName[] = "Personal.xml.lock";

struct Entry {
    const char* name;
    std::function<ConfigStatus(Module&)> call;
};

const std::vector<Entry> entries = {
    {"getValue",
     [](Module& module) {
         ConfigKey key = makeKey("Printing/Margins/Top", 0, Integer);
         ConfigValue record{};
         return table().getValue(module.handle(), &key, &record);
     }},
    {"queryKey",
     [](Module& module) {
         ConfigKey key = makeKey("Printing/Margins/Top");
         int32_t flags = 0;
         return table().queryKey(module.handle(), &key, &flags);
     }},
    {"openChildren",
     [](Module& module) {
         ConfigKey key = makeKey("Printing");
         ConfigIteratorHandle iterator = nullptr;
         const ConfigStatus status = table().openChildren(module.handle(), &key, &iterator);
         if (iterator != nullptr) {
             table().closeChildren(iterator);
         }
         return status;
     }},
    {"setValue", [](Module& module) { return module.setInteger("Printing/Margins/Top", 1); }},
    {"deleteKey", [](Module& module) { return module.deleteKey("Printing/Duplex"); }},
};

// UndefinedBehaviorSanitizer needs descriptors of its own to check a dynamic type, and takes
// every check it cannot make for a fault.
bool sanitizerNeedsDescriptors() {
    return dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// The lowest descriptor number that is free now.
int lowestFreeDescriptor() {
    const int probe = dup(0);
    if (probe >= 0) {
        close(probe);
    }
    return probe;
}

// Runs `call` with no descriptor left to open (RLIMIT_NOFILE at the lowest free number), and
// gives the limit back afterwards.
ConfigStatus withoutFreeDescriptors(const std::function<ConfigStatus()>& call) {
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
    setrlimit(RLIMIT_NOFILE, &tight);
    const ConfigStatus status = call();
    setrlimit(RLIMIT_NOFILE, &before);
    return status;
}

// AddressSanitizer and ThreadSanitizer reserve more address space than any small limit
// leaves.
bool sanitizerReservesAddressSpace() {
    return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
           dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

// The address space this process uses now, in bytes (0 when unknown).
rlim_t addressSpaceInUse() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    unsigned long kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %lu kB", &kilobytes) == 1) {
            break;
        }
    }
    std::fclose(status);
    return static_cast<rlim_t>(kilobytes) * 1024;
}

// Runs `call` with little address space left beyond what the process uses (far less than
// parsing a large file needs), and gives the limit back afterwards.
ConfigStatus withLittleMemory(const std::function<ConfigStatus()>& call) {
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    rlimit tight = before;
    tight.rlim_cur = addressSpaceInUse() + 24 * 1024 * 1024;
    setrlimit(RLIMIT_AS, &tight);
    const ConfigStatus status = call();
    setrlimit(RLIMIT_AS, &before);
    return status;
}

// A well-formed configuration file of some 16 MB.
std::string largeFile() {
    std::string text = "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n";
    const std::string filler(200, 'x');
    for (int n = 0; text.size() < 16 * 1024 * 1024; ++n) {
        text += "    <E" + std::to_string(n) + " value=\"" + filler + "\"/>\n";
    }
    return text + "  </Printing>\n</daxo_vemrakit>\n";
}

struct Failure {
    const char* name;
    // Changes the sandbox after the module has read the file once.
    std::function<void(const Sandbox&)> make;
    // A failure of the file's content gives CFG_NOT_FOUND without a report; any other gives
    // CFG_FAILED with one.
    bool ofTheContent;
    // The call runs with every descriptor in use.
    bool withoutDescriptors = false;
    // The call runs with little memory left.
    bool withLittleMemory = false;
    // Making the failure needs root.
    bool needsRoot = false;
};

void rewrite(const Sandbox& sandbox, const std::string& content) {
    sandbox.write("replacement", content);
    ASSERT_EQ(rename(sandbox.file("replacement").c_str(), sandbox.file(configName).c_str()), 0);
}

const std::vector<Failure> failures = {
    {"unparseable file",
     [](const Sandbox& s) { rewrite(s, "<?xml version=\"1.0\"?><daxo_vemrakit><Printing>"); },
     true},
    {"file deleted", [](const Sandbox& s) { ASSERT_EQ(unlink(s.file(configName).c_str()), 0); },
     false},
    {"file replaced by a directory",
     [](const Sandbox& s) {
         ASSERT_EQ(unlink(s.file(configName).c_str()), 0);
         ASSERT_EQ(mkdir(s.file(configName).c_str(), 0755), 0);
     },
     false},
    {"file replaced by a link to itself",
     [](const Sandbox& s) {
         ASSERT_EQ(unlink(s.file(configName).c_str()), 0);
         ASSERT_EQ(symlink(configName, s.file(configName).c_str()), 0);
     },
     false},
    {"no descriptor left for the parse",
     [](const Sandbox& s) { rewrite(s, vemra_test::fixture("process-Personal.xml") + " "); }, false,
     true},
    {"no memory left for the parse", [](const Sandbox& s) { rewrite(s, largeFile()); }, false,
     false, true},
    // Neither the module's user nor the directory's owner made the link: it is never followed.
    {"file replaced by another user's link to a copy",
     [](const Sandbox& s) {
         s.write("copy.xml", vemra_test::fixture("process-Personal.xml"));
         ASSERT_EQ(unlink(s.file(configName).c_str()), 0);
         ASSERT_EQ(symlink(s.file("copy.xml").c_str(), s.file(configName).c_str()), 0);
         ASSERT_EQ(lchown(s.file(configName).c_str(), 65534, 65534), 0);
     },
     false, false, false, true},
};

TEST(LockRelease, EveryFailingCallLeavesTheLockFree) {
    table();
    for (const Failure& failure : failures) {
        if ((failure.withoutDescriptors && sanitizerNeedsDescriptors()) ||
            (failure.withLittleMemory && sanitizerReservesAddressSpace())) {
            std::printf("skipped under the sanitizer: %s\n", failure.name);
            continue;
        }
        if (failure.needsRoot && geteuid() != 0) {
            std::printf("skipped without root: %s\n", failure.name);
            continue;
        }
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(failure.name) + ", " + entry.name);
            Sandbox sandbox;
            sandbox.copyFixture("process-Personal.xml", configName);
            const std::string lockPath = sandbox.file(lockName);
            // In a child, so that the descriptor limit stays the child's own.
            const int child = vemra_test::ChildProcess::checking([&] {
                                  Module module(sandbox.path());
                                  // Read once: the module keeps the lock file open from now on.
                                  ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
                                  failure.make(sandbox);
                                  vemra_test::awaitChangesByOtherPrograms();
                                  ReportLog::clear();
                                  const auto call = [&] { return entry.call(module); };
                                  const ConfigStatus status =
                                      failure.withoutDescriptors ? withoutFreeDescriptors(call)
                                      : failure.withLittleMemory ? withLittleMemory(call)
                                                                 : entry.call(module);
                                  if (failure.ofTheContent) {
                                      EXPECT_EQ(statusName(status), "CFG_NOT_FOUND");
                                      EXPECT_TRUE(ReportLog::messages().empty());
                                  } else {
                                      EXPECT_EQ(statusName(status), "CFG_FAILED");
                                      EXPECT_EQ(ReportLog::messages().size(), 1u);
                                  }
                                  // The module is still there, with its lock file open.
                                  EXPECT_TRUE(vemra_test::otherProcessCanLock(lockPath, F_WRLCK))
                                      << "the failed call kept its lock";
                              }).wait(std::chrono::seconds(60));
            EXPECT_EQ(child, 0);
        }
    }
}

}  // namespace
