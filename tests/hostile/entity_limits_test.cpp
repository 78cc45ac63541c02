// The limit on what a document's entity references expand to, at exactly its value: references
// that expand to exactly the allowed total are read; one byte more, and the file fails as a
// malformed file fails.
#include <gtest/gtest.h>

#include <string>

#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;

// The total that a small file's references may expand to (the file's own size times ten is
// less here).
constexpr size_t allowedExpansion = 1000000;

std::string documentWith(const std::string& entities, const std::string& references) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n" + entities +
           "]>\n<daxo_vemrakit>\n  <Printing>\n    <Margins><Top value=\"20\"/></Margins>\n"
           "    <Text>" +
           references + "</Text>\n  </Printing>\n</daxo_vemrakit>\n";
}

// Entity "big" of 10,000 bytes referenced a hundred times: exactly the allowed total; `extra`
// bytes more through one reference of a second entity.
std::string expandingTo(size_t extra) {
    std::string entities = "<!ENTITY big \"" + std::string(allowedExpansion / 100, 'x') + "\">\n";
    std::string references;
    for (int i = 0; i < 100; ++i) {
        references += "&big;";
    }
    if (extra > 0) {
        entities += "<!ENTITY more \"" + std::string(extra, 'y') + "\">\n";
        references += "&more;";
    }
    return documentWith(entities, references);
}

struct Case {
    const char* name;
    std::string content;
    bool read;  // whether the file is read
};

TEST(EntityLimits, ExpansionToExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
    const Case cases[] = {
        {"expanding to exactly the allowed total", expandingTo(0), true},
        {"expanding to one byte more", expandingTo(1), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Sandbox sandbox;
        sandbox.write("Personal.xml", test.content);
        Module module(sandbox.path());
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), test.read ? 20 : -999999);
    }
}

}  // namespace
