/*
 * Runs the whole display program against fake files, pins and panel. A test writes the JSON
 * configuration, schedules pin changes at given milliseconds of the rig's clock and then lets the
 * loop run up to an end time. Actions that reach the page are recorded as "Name@time", so one
 * comparison checks both what was delivered and when. Files and the schedule have to be in place
 * before run(), which reads the one and plays the other.
 */
#include <gtest/gtest.h>

#include "oled/LoopRig.h"

namespace {

using Actions = std::vector<std::string>;

// A cape-inputs.json button on line `line` of chip 0.
std::string Button(int line, const std::string& action, const std::string& edge = "rising") {
    // The pin name has room for one digit, so `line` must be 0-9. The pin comes first in the text
    // on purpose for callers: it starts at offset 9, and a test below replaces it there.
    return R"({"pin": "P8_0)" + std::to_string(line) + R"(", "mode": "gpio", "edge": ")" + edge + R"(", "type": ")" +
           action + R"("})";
}

std::string CapeInputs(const std::vector<std::string>& inputs) {
    std::string text = R"({"inputs": [)";
    for (size_t i = 0; i < inputs.size(); i++) {
        // The separator goes before all entries but the first, as JSON allows no trailing comma.
        text += (i ? ", " : "") + inputs[i];
    }
    return text + "]}";
}

// The expected times follow from three intervals: 70 ms in which a further action is dropped, 100
// ms between reads of inputs without edge events, and 250 ms before a held analog button repeats.
TEST(VyrOLEDLoop, ActionTiming) {
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::function<void(LoopRig&)> script;
        uint64_t endMs;
        Actions delivered;
    } cases[] = {
        {"an action within 70 ms of the last is dropped",
         {Button(0, "Up"), Button(1, "Down")},
         [](LoopRig& rig) {
             // Down at 1050 comes 50 ms after Up and is lost. Its release at 1100 is no rising
             // edge, so the line can rise again at 1200, which is late enough.
             rig.clock.at(1000, [&] { rig.press(0, true); });
             rig.clock.at(1050, [&] { rig.press(1, true); });
             rig.clock.at(1100, [&] { rig.press(1, false); });
             rig.clock.at(1200, [&] { rig.press(1, true); });
         },
         1500,
         {"Up@1000", "Down@1200"}},
        {"an edge button fires once per edge",
         {Button(0, "Enter", "falling")},
         [](LoopRig& rig) {
             // A high level alone does nothing for a falling-edge button; the two releases fire.
             rig.press(0, true);
             rig.clock.at(500, [&] { rig.press(0, false); });
             rig.clock.at(900, [&] { rig.press(0, true); });
             rig.clock.at(1300, [&] { rig.press(0, false); });
         },
         2000,
         {"Enter@500", "Enter@1300"}},
        {"a held analog button repeats after 250 ms",
         {R"({"pin": "AIN0", "mode": "ain", "input": 0, "actions": [{"action": "Down", "minValue": 0, "maxValue": 100}]})"},
         [](LoopRig& rig) {
             // Reads come every 100 ms, so a repeat falls on the first read at least 250 ms after
             // the last action: 100 + 250 = 350 becomes 400. At 1050 the value leaves the 0-100
             // range, before a repeat at 1300.
             rig.analog(0, "50\n");
             rig.clock.at(1050, [&] { rig.analog(0, "500\n"); });
         },
         1500,
         {"Down@100", "Down@400", "Down@700", "Down@1000"}},
        {"an unreadable analog value is no press",
         {R"({"pin": "AIN1", "mode": "ain", "input": 1, "actions": [{"action": "Up", "minValue": 0, "maxValue": 100}]})"},
         [](LoopRig& rig) {
             // Empty text must not be taken as 0, which lies within the range and would fire Up.
             rig.analog(1, "");
             rig.clock.at(550, [&] { rig.analog(1, "42"); });
         },
         700,
         {"Up@550"}},
        {"a button without edge events is read every 100 ms",
         {Button(2, "Test")},
         [](LoopRig& rig) {
             // Without events the level is what counts, so the action comes with each read while
             // the line is high. The release at 450 stops it before the read at 500.
             rig.board.setWithoutEvents(0, 2, true);
             rig.press(2, true);
             rig.clock.at(450, [&] { rig.press(2, false); });
         },
         1000,
         {"Test@100", "Test@200", "Test@300", "Test@400"}},
        {"an expander button fires while its line reads 0",
         {R"({"pin": "P8_05", "mode": "gpio", "edge": "falling", "type": "gpiod", "chip": "EXP", "actions": [
              {"action": "Up", "line": 0}, {"action": "Down", "line": 8}, {"action": "Back", "line": -1}]})"},
         [](LoopRig& rig) {
             rig.press(5, true);
             rig.clock.at(300, [&] {
                 rig.board.setLevel(1, 0, false);
                 rig.press(5, false);
             });
         },
         1000,
         {"Up@300"}},
    };
    for (const Case& c : cases) {
        LoopRig rig;
        rig.media.write("tmp/cape-inputs.json", CapeInputs(c.inputs));
        c.script(rig);
        // Keeps the program's messages out of the test output; the captured text is dropped.
        testing::internal::CaptureStdout();
        rig.run(c.endMs);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.recorder->actions, c.delivered) << c.what;
    }
}

TEST(VyrOLEDLoop, GpioJsonInputWithoutEdgesReadsItsLevel) {
    LoopRig rig;
    rig.media.write("config/gpio.json", R"([
        {"pin": "P8_03", "enabled": true, "mode": "gpio_pu",
         "falling": {"command": "OLED Navigation", "args": ["Back"]}},
        {"pin": "P8_04", "enabled": true,
         "rising": {"command": "OLED Navigation", "args": ["Up"]},
         "falling": {"command": "OLED Navigation", "args": ["Down"]}},
        {"pin": "P8_06", "enabled": true, "falling": {"command": "Start Playlist", "args": ["x"]}},
        {"pin": "P8_07", "enabled": false, "falling": {"command": "OLED Navigation", "args": ["Enter"]}}])");
    rig.media.write("tmp/cape-inputs.json", CapeInputs({Button(4, "Enter")}));
    rig.board.setWithoutEvents(0, 3, true);
    rig.press(3, true);  // released: the read level is 1, no Back
    rig.clock.at(550, [&] { rig.press(3, false); });
    // Back to 1 before the next regular read, so Back is delivered once.
    rig.clock.at(560, [&] { rig.press(3, true); });
    testing::internal::CaptureStdout();
    rig.run(800);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.recorder->actions, Actions{"Back@550"});
    // P8_03 and P8_04 remain. P8_06 has a command that is no navigation, and P8_07 is disabled;
    // neither line may even be requested.
    ASSERT_EQ(rig.program->inputs().size(), 2u);
    const auto& both = *rig.program->inputs()[1];
    // Actions for rising and falling on one pin need a single request for both edges.
    EXPECT_EQ(rig.board.state(0, 4).request.type, GPIORequestType::BothEdges);
    EXPECT_EQ(rig.board.state(0, 4).request.consumer, "VYROLED");
    ASSERT_EQ(both.actions.size(), 2u);
    EXPECT_EQ(both.actions[0]->name, "Up");  // rising first
    EXPECT_EQ(both.actions[1]->name, "Down");
    // The cape's Enter button names the same pin, but the one from gpio.json is already set up and
    // is kept.
    EXPECT_NE(out.find("Skipping P8_04.  Already configured for actions: Up Down \n"), std::string::npos);
    EXPECT_FALSE(rig.board.state(0, 6).requested);
    EXPECT_FALSE(rig.board.state(0, 7).requested);
}

TEST(VyrOLEDLoop, UnknownPinsAndChipsAreLeftOut) {
    LoopRig rig;
    // replace(9, 5, ...) swaps the five characters of the pin name that Button() writes at offset
    // 9. Each of the four entries fails for its own reason, and the messages checked below tell
    // them apart.
    rig.media.write("tmp/cape-inputs.json",
                    CapeInputs({Button(0, "Up").replace(9, 5, "P9_99"), Button(0, "Down").replace(9, 5, "P9_50"),
                                R"({"pin": "P8_01", "mode": "gpio", "type": "gpiod", "chip": "nochip", "actions": []})",
                                R"({"pin": "AIN7", "mode": "ain", "input": 7, "actions": []})"}));
    testing::internal::CaptureStdout();
    rig.run(10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Input pin P9_99 is not a pin of this board"), std::string::npos) << out;
    EXPECT_NE(out.find("Input pin P9_50 is left out"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not find gpio chip for nochip"), std::string::npos) << out;
    EXPECT_NE(out.find("Skipping analog input AIN7"), std::string::npos) << out;
    ASSERT_EQ(rig.program->inputs().size(), 1u);  // the expander's own pin
    EXPECT_FALSE(rig.board.state(0, 0).requested);
}

// All four directions must be there under their exact, case-sensitive names. A combined
// "Test/Down" counts as Down, a plain "Test" does not.
TEST(VyrOLEDLoop, FourDirectionControls) {
    struct Case {
        std::vector<std::string> actions;
        bool fourWay;
    } cases[] = {
        {{"Up", "Down", "Back", "Enter"}, true},
        {{"Up", "Test/Down", "Back", "Enter"}, true},
        {{"Up", "Test", "Back", "Enter"}, false},
        {{"up", "down", "back", "enter"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> buttons;
        for (size_t i = 0; i < c.actions.size(); i++) {
            buttons.push_back(Button(static_cast<int>(i), c.actions[i]));
        }
        LoopRig rig;
        rig.media.write("tmp/cape-inputs.json", CapeInputs(buttons));
        testing::internal::CaptureStdout();
        // One millisecond is enough, as the flag follows from the configuration and no button is
        // pressed.
        rig.run(1);
        testing::internal::GetCapturedStdout();
        // A static member, so it outlives the rig. The cases going from true to false show that a
        // new run sets it afresh.
        EXPECT_EQ(OLEDPage::has4DirectionControls, c.fourWay) << c.actions[1];
    }
}

// One blank frame when the display goes idle; the first action after only
// wakes it.
TEST(VyrOLEDLoop, IdleBlankingAndWakeUp) {
    LoopRig rig;
    rig.media.write("tmp/cape-inputs.json", CapeInputs({Button(0, "Up")}));
    // -1 marks a callback that never ran. The two frame counts would then be equal, but
    // displayOnWhenBlank would fail its check.
    int framesAtBlank = -1, framesLater = -1, displayOnWhenBlank = -1;
    // Shortly after 180 s without an action, when the blank frame has been sent.
    rig.clock.at(180300, [&] {
        framesAtBlank = rig.display.device.transfers();
        displayOnWhenBlank = rig.block().displayOn();
        EXPECT_TRUE(rig.display.image().blank());
    });
    rig.clock.at(290000, [&] { framesLater = rig.display.device.transfers(); });
    // This press wakes the display and is not passed on. The one at 300040 comes 40 ms later,
    // within the 70 ms in which actions are dropped, so the press at 300200 is the first to reach
    // the page.
    rig.clock.at(300000, [&] { rig.press(0, true); });
    rig.clock.at(300020, [&] { rig.press(0, false); });
    rig.clock.at(300040, [&] { rig.press(0, true); });
    rig.clock.at(300060, [&] { rig.press(0, false); });
    rig.clock.at(300200, [&] { rig.press(0, true); });
    testing::internal::CaptureStdout();
    rig.run(301000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(displayOnWhenBlank, 0);
    // No transfer at all between the two samples, so the one-second refresh rests as well while
    // the display is idle.
    EXPECT_EQ(framesLater, framesAtBlank);
    EXPECT_EQ(rig.block().displayOn(), 1);
    EXPECT_EQ(rig.recorder->actions, Actions{"Up@300200"});
}

// The daemon asks for the bus: seen within 250 ms, one blank frame, the
// control pin low; only "Test" reaches the page; nothing is drawn, not even
// after 180 s; the home page returns with the bus.
TEST(VyrOLEDLoop, LendingTheBus) {
    LoopRig rig;
    rig.media.write("tmp/cape-info.json", R"({"controls": {"I2CEnable": "P8_07"}})");
    rig.media.write("tmp/cape-inputs.json", CapeInputs({Button(0, "Up"), Button(1, "Test")}));
    int displayOnAfter250 = -1, frames = -1, framesLater = -1;
    bool pinLow = false;
    // The test plays the daemon by setting the flag in the shared block itself.
    rig.clock.at(1000, [&] { rig.block().setForceOff(1); });
    rig.clock.at(1250, [&] {
        displayOnAfter250 = rig.block().displayOn();
        frames = rig.display.device.transfers();
        pinLow = !rig.board.state(0, 7).level;
    });
    rig.clock.at(1500, [&] { rig.press(0, true); });
    rig.clock.at(1700, [&] { rig.press(1, true); });
    // Well past 180 s after the last press, when idle blanking would otherwise have sent a frame.
    // Taken 1 ms before the bus comes back, so the redraw is not counted.
    rig.clock.at(200000, [&] { framesLater = rig.display.device.transfers(); });
    rig.clock.at(200001, [&] { rig.block().setForceOff(0); });
    testing::internal::CaptureStdout();
    // Leaves about 600 ms after the return for the loop to notice the flag and turn the display on
    // again.
    rig.run(200600);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(displayOnAfter250, 0);
    EXPECT_TRUE(pinLow);
    EXPECT_EQ(framesLater, frames);
    EXPECT_EQ(rig.recorder->actions, Actions{"Test@1700"});
    EXPECT_EQ(rig.block().displayOn(), 1);
    EXPECT_TRUE(rig.board.state(0, 7).level);
    EXPECT_EQ(rig.block().i2cBus(), 2);
    EXPECT_NE(out.find("Disabling I2C Bus via pin: P8_07"), std::string::npos);
    EXPECT_NE(out.find("Re-enabling I2C Bus via pin: P8_07"), std::string::npos);
}

TEST(VyrOLEDLoop, NoPageAfterEnterOnAParentlessList) {
    LoopRig rig;
    rig.media.write("tmp/cape-inputs.json", CapeInputs({Button(0, "Enter"), Button(1, "Up")}));
    // No parent page to go back to, so leaving this list with Enter makes the current page null.
    // The page is a local and has to outlive the run, which holds a plain pointer to it.
    ListOLEDPage orphan("Orphan", {"a", "b"}, nullptr);
    rig.clock.at(100, [&] { OLEDPage::SetCurrentPage(&orphan); });
    rig.clock.at(1000, [&] { rig.press(0, true); });
    rig.clock.at(1050, [&] { EXPECT_EQ(OLEDPage::GetCurrentPage(), nullptr); });
    // An action with no current page must neither crash nor reach the recorder.
    rig.clock.at(2000, [&] { rig.press(1, true); });
    testing::internal::CaptureStdout();
    // Idle blanking is due 180 s after the press at 2000, thus at about 182000. It is what brings
    // the home page back.
    rig.run(185000);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rig.recorder->actions.empty());
    EXPECT_EQ(OLEDPage::GetCurrentPage(), rig.program->home());  // back with idle blanking
    EXPECT_EQ(rig.block().displayOn(), 0);
}

TEST(VyrOLEDLoop, NothingToDoWithoutDisplayOrInputs) {
    TempMediaDir media;
    // A board without chips, and display type 0 below: the program finds neither a display nor an
    // input.
    FakeGPIOBackend board{{}};
    const std::string name = "vyroled-loop-none-" + std::to_string(getpid());
    VyrOLEDUtils program(0, board, name);
    testing::internal::CaptureStdout();
    // The condition always says to go on, so run() has to return by itself; a loop started by
    // mistake would hang the test.
    EXPECT_EQ(program.run(LoopClock::system(), [] { return true; }), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("nothing to do"), std::string::npos);
    // A shared memory block outlives its process, so it is removed by name. The name needs the
    // leading slash here.
    shm_unlink(("/" + name).c_str());
}

} // namespace
