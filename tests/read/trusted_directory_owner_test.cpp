// A module that trusts its directory's writers, in a directory that belongs to another user:
// that user may rename, remove and replace any file in it, the generation page included, so the
// page is never trusted there, and the module reads as one without the option does: a change
// that moves no counter is seen at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness/foreign_writes.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::Sandbox;
using vemra_test::table;
using vemra_test::tableV2;

constexpr uid_t otherUser = 65534;

// Same length for every four-digit value, so that an in-place write keeps the size.
std::string fileWith(int value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", value);
    return std::string("<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <A value=\"") + digits +
           "\"/>\n</daxo_vemrakit>\n";
}

// A write in place by a program that knows nothing of the page.
void writeInPlace(const std::string& path, const std::string& content) {
    ASSERT_TRUE(vemra_test::writeForeign(vemra_test::ForeignWrite::inPlace, "", path, content))
        << path;
}

int getInteger(ConfigModuleHandle module, const char* path) {
    ConfigKey key = vemra_test::makeKey(path, 0, Integer);
    ConfigValue value{};
    if (table().getValue(module, &key, &value) != CFG_OK || value.type != Integer) {
        return -1;
    }
    return value.integer;
}

TEST(TrustedDirectoryOwner, APageInAnotherUsersDirectoryIsNeverTrusted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    for (const bool pageMadeBefore : {false, true}) {
        SCOPED_TRACE(pageMadeBefore ? "a page made while the directory was the host's"
                                    : "a page made by the module itself");
        Sandbox sandbox;
        sandbox.write("Personal.xml", fileWith(1));
        ASSERT_EQ(chmod(sandbox.path().c_str(), 0755), 0);
        if (pageMadeBefore) {
            ConfigModuleHandle maker = nullptr;
            ASSERT_EQ(tableV2().createWithOptions(sandbox.path().c_str(), nullptr, nullptr,
                                                  CFG_OPTION_TRUSTED_WRITERS, &maker),
                      CFG_OK);
            table().destroy(maker);
        }
        // Only its owner may write the directory: nothing but the owner is wrong.
        ASSERT_EQ(chown(sandbox.path().c_str(), otherUser, otherUser), 0);
        ConfigModuleHandle reader = nullptr;
        ASSERT_EQ(tableV2().createWithOptions(sandbox.path().c_str(), nullptr, nullptr,
                                              CFG_OPTION_TRUSTED_WRITERS, &reader),
                  CFG_OK);
        EXPECT_EQ(getInteger(reader, "A"), 1);
        EXPECT_EQ(getInteger(reader, "A"), 1);
        writeInPlace(sandbox.file("Personal.xml"), fileWith(2));
        EXPECT_EQ(getInteger(reader, "A"), 2) << "the page of another user's directory was trusted";
        table().destroy(reader);
        ASSERT_EQ(chown(sandbox.path().c_str(), 0, 0), 0);
    }
}

}  // namespace
