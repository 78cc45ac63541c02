// The names of the status codes come from one list in vemra_config.h: every code the header
// defines is on it, and the library's statusName, the C++ header and the tests' own helper all
// name each code by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "vemra_config.h"
#include "vemra_config.hpp"

using namespace vemra_test;

namespace {

// The codes of the list, by name.
std::map<std::string, ConfigStatus> listedCodes() {
    std::map<std::string, ConfigStatus> codes;
#define LISTED_CODE(code) codes.emplace(#code, code);
    VEMRA_CONFIG_STATUS_CODES(LISTED_CODE)
#undef LISTED_CODE
    return codes;
}

// The names of the status codes that the public header defines, from its text.
std::map<std::string, unsigned long> definedCodes() {
    const std::filesystem::path header =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "include" /
        "vemra_config.h";
    const std::string text = readFile(header.string());
    const std::regex definition(
        R"(#define\s+(CFG_[A-Z_]+)\s+VEMRA_CONFIG_STATUS\(\s*(0x[0-9a-fA-F]+)u?\s*\))");
    std::map<std::string, unsigned long> codes;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), definition);
         match != std::sregex_iterator(); ++match) {
        codes.emplace((*match)[1].str(), std::stoul((*match)[2].str(), nullptr, 16));
    }
    return codes;
}

}  // namespace

TEST(StatusNames, TheListHoldsEveryCodeTheHeaderDefines) {
    const std::map<std::string, unsigned long> defined = definedCodes();
    ASSERT_GE(defined.size(), 7u) << "the header's status codes were not found";
    const std::map<std::string, ConfigStatus> listed = listedCodes();
    EXPECT_EQ(listed.size(), defined.size());
    for (const auto& [name, value] : defined) {
        const auto entry = listed.find(name);
        ASSERT_NE(entry, listed.end()) << name << " is not on VEMRA_CONFIG_STATUS_CODES";
        EXPECT_EQ(entry->second, value) << name;
    }
}

TEST(StatusNames, EveryNamerNamesEachCodeByTheList) {
    for (const auto& [name, code] : listedCodes()) {
        EXPECT_STREQ(tableV2().statusName(code), name.c_str());
        EXPECT_STREQ(vemra::detail::statusNameOf(code), name.c_str());
        EXPECT_EQ(statusName(code), name);
    }
    // A code off the list has no name.
    EXPECT_STREQ(tableV2().statusName(CFG_FAILED | 1u), "unknown status");
    EXPECT_STREQ(vemra::detail::statusNameOf(CFG_FAILED | 1u), "unknown status");
    EXPECT_EQ(statusName(CFG_FAILED | 1u), "0x80000001");
}
