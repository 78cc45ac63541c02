// A module that trusts its cached document while its directory's events are quiet takes the
// exact check again once a tenth of a second has passed since its last one: a change that
// raises no event (a write through a shared mapping) is seen by the first read after that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/settled_stamp.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;

constexpr char key[] = "Data/Value";
// The longest that a quiet directory's document goes unchecked, and a margin beyond it that
// only lengthens the test.
constexpr std::chrono::milliseconds quietBound(100);
constexpr std::chrono::milliseconds margin(150);

// Same length for both values, so that the write through the mapping keeps the size.
std::string fileWith(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Data>\n    <Value value=\"" + value +
           "\"/>\n  </Data>\n</daxo_vemrakit>\n";
}

TEST(QuietBound, AChangeWithoutAnEventIsSeenByTheFirstReadAfterTheBound) {
    Sandbox sandbox;
    const std::string path = sandbox.file("Personal.xml");
    const std::string first = fileWith("aaaa");
    const std::string second = fileWith("bbbb");
    vemra_test::writeFile(path, first);
    // Mapped and closed before the module settles, so that the close's event is gone by then.
    const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    void* mapped = mmap(nullptr, second.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    ASSERT_NE(mapped, MAP_FAILED);

    Module module(sandbox.path());
    vemra_test::waitUntilStampSettles(path);
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(module.getText(key), "aaaa");
    }
    std::memcpy(mapped, second.data(), second.size());
    ASSERT_EQ(msync(mapped, second.size(), MS_SYNC), 0);
    // However long the machine takes, at least this long has passed since the last check when
    // the module reads again.
    const auto written = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - written < quietBound + margin) {
        std::this_thread::sleep_for(quietBound + margin);
    }
    EXPECT_EQ(module.getText(key), "bbbb") << "the document went unchecked beyond the bound";
    munmap(mapped, second.size());
}

}  // namespace
