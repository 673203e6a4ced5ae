// What the BBShiftPanel tests add to the panel rig: the cape's pin
// configuration "ShiftCape" (output 1 on PRU 1's lane 7, output 2 on lane 0,
// then lanes 1 ... 6), placeholder images of the prebuilt PRU programs, the
// simulated PRU 1 program and an idle PRU 0, and pin modes recorded through
// a fake pinctrl.

#pragma once

#include "PanelRig.h"
#include "base/strings.h"
#include "support/ShiftPanelPruProgram.h"
#include "support/SimulatedPru.h"

namespace panels {

// Pins of PRU 1's data lanes 7, 0, 1, ..., 6.
inline Json::Value ShiftCapePins() {
    Json::Value pins;
    pins["longName"] = "Test shift panel cape";
    for (const char* pin : {"P2-33", "P2-02", "P2-04", "P2-06", "P2-08", "P2-20", "P1-20", "P2-24"}) {
        Json::Value output;
        output["pin"] = pin;
        pins["outputs"].append(output);
    }
    return pins;
}

// Two outputs of two panels of 32 x 16 at 1/8 scan, side by side, output 1
// below output 0: a matrix of 64 x 32. PWM panels with `pwm`.
inline Json::Value ShiftPanelEntry(bool pwm = false) {
    Json::Value entry;
    entry["type"] = "LEDPanelMatrix";
    entry["subType"] = "BBShiftPanel";
    entry["enabled"] = 1;
    entry["startChannel"] = 1;
    entry["channelCount"] = 100;
    entry["configName"] = "ShiftCape";
    entry["colorOrder"] = "RGB";
    if (pwm) {
        entry["panelRowAddressType"] = 51;
    }
    for (int output = 0; output < 2; output++) {
        for (int chain = 0; chain < 2; chain++) {
            Json::Value panel;
            panel["outputNumber"] = output;
            panel["panelNumber"] = chain;
            panel["orientation"] = "N";
            panel["xOffset"] = chain * 32;
            panel["yOffset"] = output * 16;
            entry["panels"].append(panel);
        }
    }
    return entry;
}

class ShiftPanelTest : public PanelTest {
protected:
    ShiftPanelTest() : PanelTest("matrix-BBShiftPanel") {}
    static constexpr int MATRIX_WIDTH = 64;
    static constexpr int CHANNELS = 64 * 32 * 3;

    void SetUp() override {
        PanelTest::SetUp();
        usePins(ShiftCapePins());
        const char* images[][2] = {{"BBShiftPanel.out", "shiftpanel plain"},
                                   {"BBShiftPanel_single.out", "shiftpanel plain single"},
                                   {"BBShiftPanel_pwm.out", "shiftpanel pwm"},
                                   {"BBShiftPanel_oe.out", "output enable"},
                                   {"BBShiftPanel_gclk.out", "grey clock"}};
        for (const auto& [name, text] : images) {
            sysroot.write(std::string("opt/vyr/src/non-gpl/BBShiftPanel/") + name, text);
        }
    }

    // Pin modes from now on go to pinctrl.log through a fake pinctrl.
    void recordPinModes() const {
        sysroot.write("usr/bin/pinctrl", "#!/bin/sh\necho \"$2 $3\" >> \"" + sysroot.file("pinctrl.log") + "\"\n");
        chmod(sysroot.file("usr/bin/pinctrl").c_str(), 0755);
    }
    // The last mode recorded for `pin` ("P2-02"), or empty.
    std::string pinMode(std::string pin) const {
        pin[2] = '_';
        std::string mode;
        for (const std::string& line : split(GetFileContents(sysroot.file("pinctrl.log")), '\n')) {
            if (line.rfind(pin + " ", 0) == 0) {
                mode = line.substr(pin.size() + 1);
            }
        }
        return mode;
    }

    void usePins(const Json::Value& pins) const {
        sysroot.write("opt/vyr/capes/pb/panels/ShiftCape.json", SaveJsonToString(pins));
    }
    ShiftPanelPruProgram panelProgram;
    SimulatedPru panelPru{sysroot, 1, 0, panelProgram.program()};
    SimulatedPru otherPru{sysroot, 0, 0};
};

} // namespace panels
