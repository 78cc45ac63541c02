// A module that trusts its directory's writers, made while an allocation fails at each step in
// turn: whatever the creation got to, nothing of the directory's generation page stays mapped
// once the module is gone or its creation failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "harness/failing_allocation.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

namespace {

using vemra_test::armAllocationFailure;
using vemra_test::Sandbox;
using vemra_test::tableV2;
using vemra_test::underAllocationFailure;

// How many mappings of the generation page this process holds.
int pageMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/.vemra-generations") != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST(TrustedAllocation, AFailedCreationLeavesNoPageMapped) {
    // The library is loaded first: its loading is no step of the creation.
    const auto& table = tableV2();
    Sandbox sandbox;
    // A directory only its owner writes: one whose page is made and mapped.
    ASSERT_EQ(chmod(sandbox.path().c_str(), 0700), 0);
    sandbox.write("Personal.xml", "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n");
    long failed = 0;
    for (;; ++failed) {
        SCOPED_TRACE("allocation " + std::to_string(failed) + " fails");
        ConfigModuleHandle module = nullptr;
        armAllocationFailure(failed);
        const ConfigStatus status = underAllocationFailure([&] {
            return table.createWithOptions(sandbox.path().c_str(), nullptr, nullptr,
                                           CFG_OPTION_TRUSTED_WRITERS, &module);
        });
        const bool injected = vemra_test::failureInjected;
        armAllocationFailure(-1);
        if (status == CFG_OK) {
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(table.destroy(module), CFG_OK);
        }
        EXPECT_EQ(pageMappings(), 0);
        if (!injected || failed > 2000) {
            break;
        }
    }
    EXPECT_GT(failed, 0) << "no allocation was made to fail";
    ASSERT_TRUE(sandbox.exists(".vemra-generations")) << "no page was made to map";
}

}  // namespace
