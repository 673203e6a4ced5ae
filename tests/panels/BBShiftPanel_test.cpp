// The BBShiftPanel output loaded as the loader loads it, over the simulated
// PRU programs: which programs run, the command block they are given, the
// hand-over of frames for both kinds of panel, a PRU that stops answering,
// Close, the configurations Init refuses, and outputs made and destroyed
// while their workers run.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ShiftPanelRig.h"
#include "channeloutput/ChannelLimits.h"
#include "non-gpl/BBShiftPanel/ShiftPanelControl.h"
#include "support/CapturedLog.h"

namespace panels {
namespace {

using namespace std::chrono_literals;

// Pins of PRU 1 that every BBShiftPanel output switches, and PRU 0's
// output enable and clock pins.
const char* const DATA_PINS[] = {"P1-20", "P2-02", "P2-33", "P2-35"};
// Driven by PRU 0, except for plain panels on a single-PRU cape, where PRU 1 drives it.
const char* const OUTPUT_ENABLE = "P1-36";
// PRU 0 drives these for PWM panels and PRU 1 for plain ones.
const char* const PWM_CLOCK_PINS[] = {"P1-31", "P2-28", "P2-34"};

class BBShiftPanelTest : public ShiftPanelTest {
protected:
    void SetUp() override {
        ShiftPanelTest::SetUp();
        // Comes after the base SetUp, which prepares the simulated system, and before any output
        // is made, so that every switch of a pin is recorded for pinMode.
        recordPinModes();
    }
    // Whether every pin the output switches is back to default.
    void expectPinsDefault() const {
        for (const char* pin : DATA_PINS) {
            EXPECT_EQ(pinMode(pin), "gpio") << pin;
        }
        for (const char* pin : PWM_CLOCK_PINS) {
            EXPECT_EQ(pinMode(pin), "gpio") << pin;
        }
        EXPECT_EQ(pinMode(OUTPUT_ENABLE), "gpio");
    }

    // As large as the real channel buffer with its spare bytes, so an output may read at any start
    // channel Init accepts. All values are 0; these tests look at the hand-over, not at pixels.
    std::vector<unsigned char> channels = std::vector<unsigned char>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);

    // Sends without waiting for the PRU in between. With plain panels a later frame may replace
    // one not yet taken, so tests that count plain frames send one at a time and wait. PWM panels
    // can be sent several at once, as SendData waits a limited time for the last command.
    void sendFrames(ChannelOutput& output, int count) {
        for (int i = 0; i < count; i++) {
            output.PrepData(channels.data());
            output.SendData(channels.data());
        }
    }
};

TEST_F(BBShiftPanelTest, PlainPanelsTakeTheirTableAndAFrameOnEachCommand) {
    Json::Value entry = ShiftPanelEntry();
    entry["brightness"] = 5;
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
    EXPECT_EQ(output->GetOutputType(), "VA64 Panels");
    EXPECT_EQ(output->GetChannelCount(), unsigned(CHANNELS)) << "the configured count is replaced";
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, CHANNELS - 1}}));
    ASSERT_TRUE(Eventually([&] { return panelPru.running() && otherPru.running(); }));
    EXPECT_EQ(panelPru.program(), "shiftpanel plain");
    EXPECT_EQ(otherPru.program(), "output enable");
    for (const char* pin : DATA_PINS) {
        EXPECT_EQ(pinMode(pin), "pru1out") << pin;
    }
    EXPECT_EQ(pinMode(OUTPUT_ENABLE), "pru0out");

    // Depth 12 over 8 scan rows; rows of 64 columns get 0x8000, here halved.
    EXPECT_EQ(panelPru.halfWord(6), 12 * 8);
    // Bit shown by each plane, in the order the planes are sent. The bits are mixed rather than
    // sorted, so the on-times in the table don't simply fall from plane to plane.
    const uint32_t byDepth[12] = {11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0};
    for (int p = 0; p < 12; p++) {
        for (int r = 0; r < 8; r++) {
            // An entry takes two words and the 8 rows of a plane lie together: plane 1, row 0 is
            // entry 8 and starts at word 18.
            const size_t entryWord = 2 + 2 * (p * 8 + r);
            // The on-time halves for each bit below the top one. Plane 0 shows bit 11 and gets
            // 0x4000, plane 1 shows bit 5 and gets 0x4000 >> 6 = 0x100, and the last plane, bit 0,
            // gets 8.
            ASSERT_EQ(panelPru.word(entryWord), 0x4000u >> (11 - byDepth[p])) << "plane " << p << " row " << r;
            // The row number fills the top byte and the rest of the word is 0, so row 7 gives
            // 0x07000000.
            ASSERT_EQ(panelPru.word(entryWord + 1), uint32_t(r) << 24) << "plane " << p << " row " << r;
        }
    }

    // A frame is 12 x 8 x 64 x 6 bytes in buffers of 44 KiB; 320 KiB hold 4.
    // Plain panels show the last frame handed over: each is sent once the
    // one before was taken.
    for (int i = 1; i <= 5; i++) {
        sendFrames(*output, 1);
        // The count starts at 1 for the first frame sent here, so this also shows that Init hands
        // over no frame of its own.
        ASSERT_TRUE(Eventually([&] { return panelProgram.frameCount() == size_t(i); }));
    }
    const auto frames = panelProgram.frames();
    for (size_t i = 0; i < frames.size(); i++) {
        // Unlike BBBMatrix, the ring runs forwards from buffer 0. Five frames are sent so that the
        // last one wraps: 4 % 4 = 0. A buffer of 45056 bytes is the frame of 36864 bytes and 8 KiB
        // more.
        EXPECT_EQ(frames[i].address, PruSysroot::DDR_ADDRESS + (i % 4) * 45056) << "frame " << i;
        EXPECT_EQ(frames[i].bytes.size(), 12u * 8 * 64 * 6);
    }

    EXPECT_EQ(output->Close(), 1);
    EXPECT_TRUE(Eventually([&] { return panelProgram.exits() == 1; })) << "Close sends the exit";
    EXPECT_EQ(state(0), "stop");
    EXPECT_EQ(state(1), "stop");
    expectPinsDefault();
}

TEST_F(BBShiftPanelTest, TheProgramsRunForEachKindOfPanel) {
    // The order matters: the first case expects PRU 0 to be "offline", which can be seen only
    // while no earlier case has started it. After a Close the state would be "stop".
    struct Case {
        const char* what;
        bool pwm;
        bool singlePRU;
        const char* pru1;
        const char* pru0;
    } cases[] = {{"plain on one PRU", false, true, "shiftpanel plain single", "offline"},
                 {"PWM panels", true, false, "shiftpanel pwm", "grey clock"},
                 {"PWM panels on a single-PRU cape", true, true, "shiftpanel pwm", "grey clock"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value pins = ShiftCapePins();
        pins["singlePRU"] = c.singlePRU;
        usePins(pins);
        Json::Value entry = ShiftPanelEntry(c.pwm);
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        ASSERT_TRUE(Eventually([&] { return panelPru.running(); }));
        EXPECT_EQ(panelPru.program(), c.pru1);
        // With plain panels on a single-PRU cape PRU 1 does all the work and PRU 0 must stay
        // untouched. PWM panels need both PRUs, whatever the cape says, as the third case shows.
        if (std::string(c.pru0) == "offline") {
            EXPECT_EQ(state(0), "offline");
        } else {
            ASSERT_TRUE(Eventually([&] { return otherPru.program() == c.pru0; }));
        }
        for (const char* pin : PWM_CLOCK_PINS) {
            EXPECT_EQ(pinMode(pin), c.pwm ? "pru0out" : "pru1out") << pin << " is PRU 0's only for PWM panels";
        }
        // PRU 1 takes over the output enable just when it is alone; in the two PWM cases the pin
        // belongs to PRU 0.
        EXPECT_EQ(pinMode(OUTPUT_ENABLE), c.pwm || !c.singlePRU ? "pru0out" : "pru1out");
        output->Close();
        expectPinsDefault();
        // Waits until the simulated PRUs have really ended. Otherwise running() in the next case
        // could still see the program of this one.
        ASSERT_TRUE(Eventually([&] { return !panelPru.running() && !otherPru.running(); }));
    }
}

TEST_F(BBShiftPanelTest, PWMPanelsLoadTheirRegistersThenTakeAndShowEachFrame) {
    Json::Value entry = ShiftPanelEntry(true);
    entry["brightness"] = 3;
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    // Read without polling, because Init returns only after the program has loaded the registers
    // or its time has run out.
    const auto loads = panelProgram.registerLoads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].chips, 4) << "64 columns: 4 driver chips";
    EXPECT_EQ(loads[0].rows, 8);
    EXPECT_EQ(loads[0].clockDivider, 8);
    // The expected bytes come from PWMRegisterBlock itself, so this checks that the block reaches
    // the program whole and with the entry's brightness, not what its bytes mean.
    const auto block = PWMRegisterBlock(8, 3);
    EXPECT_EQ(loads[0].block, std::vector<uint8_t>(block.begin(), block.end()));

    // Three frames in a row may not lose any here: each hand-over first waits for the PRU to
    // finish the command before it.
    sendFrames(*output, 3);
    ASSERT_TRUE(Eventually([&] { return panelProgram.shown().size() == 3; }));
    EXPECT_EQ(panelProgram.shown(), (std::vector<size_t>{0, 1, 2}));
    const auto frames = panelProgram.frames();
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].bytes.size(), 8u * 64 * 96);
        // A PWM frame has 8 x 64 x 96 = 49152 bytes, and the buffers are 57344 bytes apart, again
        // 8 KiB more than the frame.
        EXPECT_EQ(frames[i].address, PruSysroot::DDR_ADDRESS + i * 57344) << "frame " << i;
    }
    EXPECT_TRUE(panelProgram.faults().empty()) << ::testing::PrintToString(panelProgram.faults());
    output->Close();
    EXPECT_TRUE(Eventually([&] { return panelProgram.exits() == 1; }));
}

TEST_F(BBShiftPanelTest, FramesThePWMProgramDoesNotTakeAreSkippedCountedAndWarnedOnce) {
    // Has to exist before the output closes, as the number of skipped frames is logged by Close.
    CapturedLog log("channelout:warn");
    Json::Value entry = ShiftPanelEntry(true);
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    // Set after Init, since a stalled program would not load the registers and Init would fail.
    panelProgram.stall(true);
    // The first frame is taken, not shown; the next two are not taken.
    sendFrames(*output, 3);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"BBShiftPanel: the PRU did not finish its last command within "
                                                    "50 ms; frames are skipped until it does."}));
    panelProgram.stall(false);
    // The frame handed over during the stall is taken once the program goes on, so it becomes
    // frame 0. Waiting for it makes sure the PRU is free for the frames sent next.
    ASSERT_TRUE(Eventually([&] { return panelProgram.frameCount() == 1; }));
    sendFrames(*output, 2);
    ASSERT_TRUE(Eventually([&] { return panelProgram.shown().size() == 2; }));
    // Frame 0 is absent because it was taken but never shown; the two new frames are 1 and 2.
    EXPECT_EQ(panelProgram.shown(), (std::vector<size_t>{1, 2})) << "frames flow again";
    EXPECT_TRUE(panelProgram.faults().empty()) << ::testing::PrintToString(panelProgram.faults());
    EXPECT_EQ(warnings().size(), 1u);
    output->Close();
    // The count of 3 includes the first frame, which was taken without being shown, besides the
    // two that were not taken at all.
    EXPECT_TRUE(log.contains("BBShiftPanel: 3 frames were skipped because the PRU was busy")) << log.text();
}

TEST_F(BBShiftPanelTest, APWMProgramThatDoesNotLoadTheRegistersFailsInit) {
    // Stalled before Init this time, so the program starts but never answers the command to load
    // the registers.
    panelProgram.stall(true);
    Json::Value entry = ShiftPanelEntry(true);
    auto output = createOutput(entry);
    EXPECT_EQ(output->Init(entry), 0);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"BBShiftPanel: the PRU program for PWM panels did not load the "
                                                    "panels' registers within 50 ms; the panels are not driven."}));
    // Both programs were already running when the wait ran out, so Init has to stop them and give
    // the pins back; the state is "stop", not "offline".
    EXPECT_EQ(state(0), "stop");
    EXPECT_EQ(state(1), "stop");
    expectPinsDefault();
}

TEST_F(BBShiftPanelTest, ARegionShorterThanTwoBuffersShowsEveryFrameFromTheFirst) {
    // 65536 bytes hold one buffer of 45056 bytes but not two, which would need 90112. Every frame
    // therefore goes to the start of the region.
    sysroot.write("sys/class/uio/uio0/maps/map1/size", "0x10000\n");
    Json::Value entry = ShiftPanelEntry();
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    for (int i = 1; i <= 3; i++) {
        sendFrames(*output, 1);
        ASSERT_TRUE(Eventually([&] { return panelProgram.frameCount() == size_t(i); }));
    }
    for (const auto& frame : panelProgram.frames()) {
        EXPECT_EQ(frame.address, PruSysroot::DDR_ADDRESS);
    }
    output->Close();
}

// Configurations Init refuses with a warning, leaving no PRU started and
// every pin it switched back to default.
TEST_F(BBShiftPanelTest, RefusedConfigurations) {
    // Each change edits the entry, the pins or the simulated system. Messages count the outputs of
    // the pin configuration from 1, so index 2 is "output 3", while panels and their output
    // numbers count from 0. The region of 40960 bytes would hold a bare frame of 36864 bytes but
    // not a whole buffer of 45056.
    struct Case {
        const char* what;
        std::function<void(Json::Value& entry, Json::Value& pins, PruSysroot& root)> change;
        const char* warning;
    } cases[] = {
        {"unknown pin configuration", [](Json::Value& e, Json::Value&, PruSysroot&) { e["configName"] = "Nothing"; },
         "BBShiftPanel: Could not read panel pin configuration for Nothing"},
        {"nine outputs",
         [](Json::Value&, Json::Value& p, PruSysroot&) { p["outputs"].append(p["outputs"][0]); },
         "BBShiftPanel: the pin configuration ShiftCape lists 9 outputs; it must list them in \"outputs\", at most "
         "8."},
        {"a pin on PRU 1's bit 19",
         [](Json::Value&, Json::Value& p, PruSysroot&) { p["outputs"][2]["pin"] = "P2-17"; },
         "BBShiftPanel: output 3 of the pin configuration ShiftCape is on pin \"P2-17\", which is not one of PRU "
         "1's data lanes 0-7."},
        {"a pin of no PRU", [](Json::Value&, Json::Value& p, PruSysroot&) { p["outputs"][0]["pin"] = "P2-03"; },
         "BBShiftPanel: output 1 of the pin configuration ShiftCape is on pin \"P2-03\", which is not one of PRU "
         "1's data lanes 0-7."},
        {"a panel on output 8",
         [](Json::Value& e, Json::Value&, PruSysroot&) { e["panels"][0]["outputNumber"] = 8; },
         "BBShiftPanel: panel 0 is on output 8 at chain position 0 and offset 0,0; outputs run from 0 to 7, chain "
         "positions from 0 to 15 and offsets from 0."},
        {"a negative chain position",
         [](Json::Value& e, Json::Value&, PruSysroot&) { e["panels"][1]["panelNumber"] = -1; },
         "BBShiftPanel: panel 1 is on output 0 at chain position -1 and offset 32,0; outputs run from 0 to 7, "
         "chain positions from 0 to 15 and offsets from 0."},
        {"64 scan rows",
         [](Json::Value& e, Json::Value&, PruSysroot&) {
             // The height grows along with the scan rows, keeping two rows for each, so the limit
             // of 32 scan rows is what Init refuses and not a mismatch with the interleave.
             e["panelHeight"] = 128;
             e["panelScan"] = 64;
         },
         "BBShiftPanel: panels of 128 rows with the interleave \"\" need 64 scan rows; at most 32 can be driven."},
        {"unknown interleave", [](Json::Value& e, Json::Value&, PruSysroot&) { e["panelInterleave"] = "7q"; },
         "BBShiftPanel: Failed to create panel interleave handler for \"7q\"."},
        {"PWM rows of part of a driver chip",
         [](Json::Value& e, Json::Value&, PruSysroot&) {
             // Row address type 51 makes these PWM panels. Two panels of 20 columns give rows of
             // 40, which is two and a half driver chips of 16.
             e["panelRowAddressType"] = 51;
             e["panelWidth"] = 20;
         },
         "BBShiftPanel: PWM panels need scan rows of whole driver chips of 16 columns, but these are 40 columns "
         "long."},
        {"past the channel buffer",
         [](Json::Value& e, Json::Value&, PruSysroot&) { e["startChannel"] = 0x800000 - 100; },
         "BBShiftPanel: the panels need 6144 channels from channel 8388508, past the last channel 8388608."},
        {"region smaller than a buffer",
         [](Json::Value&, Json::Value&, PruSysroot& r) { r.write("sys/class/uio/uio0/maps/map1/size", "0xA000\n"); },
         "BBShiftPanel: the PRU memory of 40960 bytes cannot hold a frame buffer of 45056 bytes; use fewer or "
         "smaller panels."},
        {"no PRU",
         [](Json::Value&, Json::Value&, PruSysroot& r) { std::filesystem::remove_all(r.file("sys/class/uio")); },
         "PRU 1 is not available: the PRU memory maps @ROOT@/sys/class/uio/uio0/maps/map0 and map1 cannot be read. "
         "Is the PRU overlay loaded?"},
    };
    const std::string maps = GetFileContents(sysroot.file("sys/class/uio/uio0/maps/map1/size"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WarningHolder::RemoveAllWarnings();
        // The last case deletes the whole uio directory and another shortens map1, so all four
        // files are written again for each case.
        sysroot.write("sys/class/uio/uio0/maps/map0/addr", "0x4a300000\n");
        sysroot.write("sys/class/uio/uio0/maps/map0/size", "0x80000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/addr", "0x50000000\n");
        sysroot.write("sys/class/uio/uio0/maps/map1/size", maps);
        Json::Value entry = ShiftPanelEntry();
        Json::Value pins = ShiftCapePins();
        c.change(entry, pins, sysroot);
        // Written after the change, so edits to the pins in memory reach the file Init reads.
        usePins(pins);
        auto output = createOutput(entry);
        EXPECT_EQ(output->Init(entry), 0);
        ASSERT_FALSE(warnings().empty());
        std::string expected = c.warning;
        if (const size_t at = expected.find("@ROOT@"); at != std::string::npos) {
            expected.replace(at, 6, sysroot.path());
        }
        EXPECT_EQ(warnings().back(), expected);
        // Every refusal comes before a PRU is started, hence "offline" for both, and pins already
        // switched by then have to be back to default.
        EXPECT_EQ(state(0), "offline");
        EXPECT_EQ(state(1), "offline");
        expectPinsDefault();
    }
}

// Outputs made, run and destroyed in a loop, some without Close, some
// destroyed at once after Init: the destructor waits for every worker.
TEST_F(BBShiftPanelTest, OutputsAreMadeRunAndDestroyedWhileTheirWorkersRun) {
    // Pin modes are not checked in this test, so the loop does without the simulated system's
    // pinctrl.
    std::filesystem::remove(sysroot.file("usr/bin/pinctrl"));
    for (int i = 0; i < 12; i++) {
        Json::Value entry = ShiftPanelEntry();
        auto output = createOutput(entry);
        ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
        // Three kinds of round take turns, four times each: closed without a frame, closed after
        // two frames, and destroyed after two frames without Close.
        if (i % 3 != 0) {
            sendFrames(*output, 2);
        }
        if (i % 3 != 2) {
            output->Close();
        }
        // Destroys the output within the round, so the next one starts on the same PRUs only after
        // this output's destructor has returned.
        output.reset();
    }
}

} // namespace
} // namespace panels
