// A watch whose hand-out of a change fails: while memory runs out (an allocation made to fail
// at each step in turn), or below the table, where making the host's record throws. A
// nextChange that fails writes nothing, and the change it was handing out stays the next one:
// the host is told every change exactly once, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/change_watch.h"
#include "harness/failing_allocation.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"
#include "harness/watch_helpers.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// Paths and texts longer than a string keeps in itself, so that copying them allocates. The
// writes add the keys above them too.
const std::vector<ReportedChange> written = {
    added("Window", std::nullopt),
    added("Window/Placement", std::nullopt),
    added("Window/Placement/LeftEdgeInPixels", "a text longer than sixteen characters"),
    added("Window/Placement/TopEdgeInPixels", "another text longer than sixteen"),
    added("Window/Placement/WidthInPixels", "and a third text that is long too"),
};

}  // namespace

TEST(FailedChange, AllocationFailureAtAnyStepLosesNoChangeAndRepeatsNone) {
    long failed = 0;
    for (;; ++failed) {
        SCOPED_TRACE("allocation " + std::to_string(failed) + " fails");
        Sandbox sandbox;
        sandbox.write("Personal.xml", "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n");
        Module module(sandbox.path());
        Watch watch(module.handle(), "Window");
        ASSERT_EQ(watch.status(), CFG_OK);
        for (const ReportedChange& change : written) {
            if (change.text) {
                ASSERT_EQ(module.setText(change.path, *change.text), CFG_OK);
            }
        }
        // One nextChange, its change added to `told`; its status.
        std::vector<ReportedChange> told;
        const auto take = [&] {
            ConfigKeyChange change{};
            const ConfigKeyChange before = change;
            const ConfigStatus status = underAllocationFailure(
                [&] { return tableV2().nextChange(watch.handle(), &change); });
            if (status != CFG_OK) {
                EXPECT_EQ(std::memcmp(&change, &before, sizeof change), 0)
                    << "a failed nextChange wrote its record";
                return status;
            }
            told.push_back(
                {change.section, change.path,
                 change.text != nullptr ? std::optional<std::string>(change.text) : std::nullopt,
                 change.change});
            EXPECT_EQ(tableV2().freeChange(watch.handle(), &change), CFG_OK);
            return status;
        };
        // The first change is taken as usual: the reading behind it found all of them, so the
        // calls below only hand changes out.
        ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));
        ASSERT_EQ(take(), CFG_OK);

        armAllocationFailure(failed);
        for (int call = 0; call < 10 && told.size() < written.size(); ++call) {
            const ConfigStatus status = take();
            EXPECT_TRUE(status == CFG_OK || status == CFG_FAILED) << status;
        }
        const bool injected = failureInjected;
        armAllocationFailure(-1);
        EXPECT_EQ(told, written);
        EXPECT_TRUE(watch.drain().empty());
        if (!injected || failed > 2000) {
            break;
        }
    }
    EXPECT_GT(failed, 0) << "no allocation was made to fail";
    EXPECT_TRUE(leaksNothing());
}

// The table's record is made by the function the watch hands the change to; when it throws, the
// watch keeps the change for the next call.
TEST(FailedChange, AChangeWhoseHandOutThrowsStaysTheNextOne) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", "<?xml version=\"1.0\"?>\n<daxo_vemrakit/>\n");
    Module module(sandbox.path());
    ChangeWatch watch(sandbox.path(), 0, "Window", {});
    ASSERT_EQ(module.setText("Window/Width", "5"), CFG_OK);
    ASSERT_EQ(module.setText("Window/Height", "6"), CFG_OK);
    ASSERT_TRUE(becomesReadable(watch.descriptor(), 10000));

    std::string refused;
    EXPECT_THROW(watch.nextChange([&](const KeyChange& change) {
        refused = change.path;
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    std::vector<std::string> told;
    while (watch.nextChange([&](const KeyChange& change) { told.push_back(change.path); })) {
    }
    EXPECT_EQ(refused, "Window");
    EXPECT_EQ(told, (std::vector<std::string>{"Window", "Window/Height", "Window/Width"}));
}
