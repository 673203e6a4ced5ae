/*
 * Checks how a bus is handed between the daemon and a display program through a shared status
 * block, and how many sleeps the daemon spends waiting. The sleep callback advances the display
 * double, so both sides run on one thread and the results do not depend on real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/warnings.h"
#include "util/DisplayProgramDouble.h"
#include "util/OLEDSharedStatus.h"

namespace {

using std::chrono::milliseconds;

// The hand-off on virtual time: each of the daemon's 10 ms sleeps lets the
// display program run 10 ms.
int HandOff(DisplayProgramDouble& display, int bus, bool enable) {
    return HandOffOLEDBus(display.block(), bus, enable, [&] { display.advance(milliseconds(10)); });
}

TEST(OLEDBusHandOff, DisableWaitsForTheDisplayToLetGo) {
    struct Case {
        std::optional<milliseconds> answerAfter;
        int displayBus;
        int bus;
        // Waits are whole 10 ms sleeps, so an answer after 35 ms is seen after the fourth.
        int sleeps;
        int forceOff;
        int displayOn;
    } cases[] = {
        {milliseconds(30), 2, 1, 0, 0, 1},      // another bus: nothing written, no wait
        {milliseconds(5), 2, 2, 1, 1, 0},
        {milliseconds(30), 2, 2, 3, 1, 0},      // answers within the third sleep
        {milliseconds(35), 2, 2, 4, 1, 0},
        {std::nullopt, 2, 2, 150, 1, 1},        // no display program: 1.5 s
    };
    for (const auto& c : cases) {
        DisplayProgramDouble display(c.displayBus, c.answerAfter);
        EXPECT_EQ(HandOff(display, c.bus, false), c.sleeps);
        EXPECT_EQ(display.block().forceOff(), c.forceOff);
        EXPECT_EQ(display.block().displayOn(), c.displayOn);
    }
}

TEST(OLEDBusHandOff, EnableLetsTheDisplayTakeTheBusBack) {
    DisplayProgramDouble display(2, milliseconds(10));
    EXPECT_EQ(HandOff(display, 2, false), 1);
    // Enabling clears the request and returns without waiting; displayOn changes once the display
    // has run again.
    EXPECT_EQ(HandOff(display, 2, true), 0);
    EXPECT_EQ(display.block().forceOff(), 0);
    display.advance(milliseconds(10));
    EXPECT_EQ(display.block().displayOn(), 1);
}

TEST(OLEDBusHandOff, UnusableBlockWritesNothing) {
    // Warnings are shared by the whole process, so they are cleared first for the count of one to
    // hold, and again afterwards for later tests.
    WarningHolder::RemoveAllWarnings();
    OLEDSharedStatus status("no/such/name");
    EXPECT_FALSE(status.valid());
    EXPECT_EQ(HandOffOLEDBus(status, 0, false, [] { FAIL() << "no wait on an unusable block"; }), 0);
    EXPECT_EQ(WarningHolder::GetWarnings().size(), 1u);
    WarningHolder::RemoveAllWarnings();
}

} // namespace
