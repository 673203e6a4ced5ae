// What the panel tests stand on: a PRU output test (support/PruOutputTest.h)
// of the BBBMatrix plug-in, with the cape's panel pin configuration.

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PluginManager.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruOutputTest.h"
#include "support/PruSysroot.h"
#include "support/TempMediaDir.h"
#include "support/WarningTexts.h"
#include "util/BBBUtils.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOBackend.h"
#include "util/GPIOUtils.h"

namespace panels {

inline FakeGPIOBackend& Board() { return PocketBeagleBoard(); }
inline BBBPinProvider& BoardPins() { return PocketBeagleBoardPins(); }

// The cape's pin configuration for two outputs: data on banks 1 and 2,
// controls on bank 3 except a PRU clock.
inline Json::Value TwoOutputPins() {
    Json::Value pins;
    pins["name"] = "Trellimor";
    pins["longName"] = "Test panel cape";
    pins["timing"] = 2;
    pins["pru"] = 1;
    pins["controls"]["gpio"] = 3;
    auto control = [&](const char* name, const char* type, const char* pin) {
        pins["controls"][name]["type"] = type;
        pins["controls"][name]["pin"] = pin;
    };
    control("latch", "gpio", "P2-01");
    control("oe", "gpio", "P2-03");
    control("clock", "pruout", "P2-28");
    control("sel0", "gpio", "P2-05");
    control("sel1", "gpio", "P2-07");
    control("sel2", "gpio", "P2-09");
    control("sel3", "none", "");
    control("sel4", "gpio", "P2-11");
    const char* outputs[2][6] = {{"P2-02", "P2-04", "P2-06", "P2-08", "P2-20", "P2-24"},
                                 {"P2-18", "P2-33", "P2-35", "P2-30", "P2-32", "P2-17"}};
    const char* keys[6] = {"r1", "g1", "b1", "r2", "g2", "b2"};
    for (const auto& output : outputs) {
        Json::Value entry;
        for (int k = 0; k < 6; k++) {
            entry["pins"][keys[k]] = output[k];
        }
        pins["outputs"].append(entry);
    }
    return pins;
}

// A BBBMatrix entry: panels of 32 x 16, two per output on outputs 0 and 1,
// side by side, output 1 below output 0.
inline Json::Value MatrixEntry() {
    Json::Value entry;
    entry["type"] = "LEDPanelMatrix";
    entry["subType"] = "BBBMatrix";
    entry["enabled"] = 1;
    entry["startChannel"] = 1;
    entry["channelCount"] = 100;
    entry["colorOrder"] = "RGB";
    entry["gamma"] = "2.2";
    for (int output = 0; output < 2; output++) {
        for (int chain = 0; chain < 2; chain++) {
            Json::Value panel;
            panel["outputNumber"] = output;
            panel["panelNumber"] = chain;
            panel["orientation"] = "N";
            panel["xOffset"] = chain * 32;
            panel["yOffset"] = output * 16;
            panel["colorOrder"] = output == 1 && chain == 1 ? "GRB" : "";
            entry["panels"].append(panel);
        }
    }
    return entry;
}

class PanelTest : public PruOutputTest {
protected:
    // `plugin`: the plug-in as the loader asks for it; `ddrSize`: the bytes of
    // the PRUs' DDR memory.
    explicit PanelTest(std::string plugin = "matrix-BBBMatrix", uint64_t ddrSize = 0x50000)
        : PruOutputTest(std::move(plugin), ddrSize) {}
    void SetUp() override {
        PruOutputTest::SetUp();
        sysroot.write("opt/vyr/capes/pb/panels/Trellimor.json", SaveJsonToString(TwoOutputPins()));
    }
    // The remoteproc state of PRU `pru`.
    std::string state(int pru) const {
        return TrimWhiteSpace(GetFileContents(sysroot.file(PruSysroot::remoteproc(pru) + "/state")));
    }
    GPIORequestType request(const std::string& pin) const {
        const PinCapabilities& p = PinCapabilities::getPinByName(pin);
        return Board().state(p.gpioIdx, p.gpio).request.type;
    }
};

} // namespace panels
