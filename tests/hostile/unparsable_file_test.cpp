// A file that does not parse is not parsed again at every access while it stays as it is;
// once it changes, the next access reads it again.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/settled_stamp.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;

// The bytes this process has read through read(2) and its kind so far (/proc/self/io).
int64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string field;
    int64_t value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") {
            return value;
        }
    }
    return -1;
}

// A large file that is well-formed up to its last bytes, which leave the root open.
std::string unparsableText() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n";
    for (int i = 0; i < 40000; ++i) {
        text += "  <Key" + std::to_string(i) + " value=\"" + std::to_string(i) + "\"/>\n";
    }
    return text + "  <Broken value=\"1\">\n";
}

struct Access {
    const char* name;
    std::function<bool(Module&)> fails;  // true when the access failed as it must
};

const std::vector<Access> accesses = {
    {"getValue", [](Module& module) { return module.getInteger("Key7") == -999999; }},
    {"queryKey", [](Module& module) { return module.query("Key7") == -1; }},
    {"openChildren",
     [](Module& module) {
         ConfigKey key = vemra_test::makeKey("Key7");
         ConfigIteratorHandle iterator = nullptr;
         const ConfigStatus status =
             vemra_test::table().openChildren(module.handle(), &key, &iterator);
         if (iterator != nullptr) {
             vemra_test::table().closeChildren(iterator);
         }
         return status != CFG_OK;
     }},
};

TEST(UnparsableFile, IsNotParsedAgainWhileItStaysAsItIs) {
    if (bytesReadSoFar() < 0) {
        GTEST_SKIP() << "this kernel keeps no I/O counts of a process";
    }
    for (const Access& access : accesses) {
        SCOPED_TRACE(access.name);
        Sandbox sandbox;
        const std::string text = unparsableText();
        sandbox.write("Personal.xml", text);
        // A stamp read within a tick of the file's change proves nothing, and nothing is
        // remembered by it.
        vemra_test::waitUntilStampSettles(sandbox.file("Personal.xml"));
        Module module(sandbox.path(), nullptr);
        const int64_t before = bytesReadSoFar();
        constexpr int attempts = 20;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            EXPECT_TRUE(access.fails(module)) << "attempt " << attempt;
        }
        const int64_t read = bytesReadSoFar() - before;
        // Two parses at most: a failure is believed once it happened twice with one stamp.
        EXPECT_LT(read, 3 * static_cast<int64_t>(text.size()))
            << "read " << read << " bytes in " << attempts << " accesses of a file of "
            << text.size();
        // Mended, the file is read at the next access.
        sandbox.write("Personal.xml",
                      "<?xml version=\"1.0\"?>\n<daxo_vemrakit><Key7 value=\"7\"><Child/></Key7>"
                      "</daxo_vemrakit>\n");
        EXPECT_FALSE(access.fails(module));
        EXPECT_EQ(module.getInteger("Key7"), 7);
    }
}

}  // namespace
