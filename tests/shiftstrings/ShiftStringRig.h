// What the BBShiftString tests add to the panel rig (its PocketBeagle board
// and folders): a PRU system root with room for string frames and packets,
// the cape's string pin configuration "ShiftStrings", placeholder images of
// the prebuilt PRU programs, the simulated string programs on both PRUs and
// the V5 listener on PRU 0, and output entries of strings.

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OutputMonitor.h"
#include "PluginManager.h"
#include "base/json.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PixelString.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"
#include "panels/PanelRig.h"
#include "support/PruSysroot.h"
#include "support/ShiftStringPruProgram.h"
#include "support/ShiftStringReader.h"
#include "support/SimulatedPru.h"
#include "support/TempMediaDir.h"

namespace shiftstrings {

// A port entry: `pixels` RGB pixels from channel `start` (0-based), with
// full brightness and no gamma, so that bytes are the channel values.
inline Json::Value Port(int number, int start, int pixels) {
    Json::Value segment;
    segment["startChannel"] = start;
    segment["pixelCount"] = pixels;
    segment["colorOrder"] = "RGB";
    segment["brightness"] = 100;
    segment["gamma"] = 1.0;
    Json::Value port;
    port["portNumber"] = number;
    port["virtualStrings"].append(segment);
    return port;
}

// A V5 port: receiver r (A, B, ...) drives `pixels[r]` pixels after those
// of the receivers before it.
inline Json::Value V5Port(int number, int start, const std::vector<int>& pixels) {
    Json::Value port = Port(number, start, pixels[0]);
    port["differentialType"] = 9 + static_cast<int>(pixels.size());
    for (size_t r = 1; r < pixels.size(); r++) {
        start += pixels[r - 1] * 3;
        port[PixelString::SMART_RECEIVER_LABELS[r]] = Port(number, start, pixels[r])["virtualStrings"];
    }
    return port;
}

inline Json::Value StringsEntry(const std::vector<Json::Value>& ports, int channels = 65536) {
    Json::Value entry;
    entry["type"] = "BBShiftString";
    entry["subType"] = "ShiftStrings";
    entry["enabled"] = 1;
    entry["startChannel"] = 1;
    entry["channelCount"] = channels;
    entry["outputs"] = Json::arrayValue;
    for (const Json::Value& port : ports) {
        entry["outputs"].append(port);
    }
    return entry;
}

// Slot of string i: (pru, pin, index).
struct SlotPlace {
    int pru;
    int pin;
    int index;
};

inline Json::Value StringPins(const std::vector<SlotPlace>& slots) {
    Json::Value pins;
    pins["longName"] = "Test shift-register string cape";
    pins["outputs"] = Json::arrayValue;
    for (const SlotPlace& slot : slots) {
        Json::Value output;
        output["pru"] = slot.pru;
        output["pin"] = slot.pin;
        output["index"] = slot.index;
        pins["outputs"].append(output);
    }
    return pins;
}

// 64 slots of PRU 1: string i on pin i / 8, index i % 8.
inline std::vector<SlotPlace> Pru1Slots(int count = 64) {
    std::vector<SlotPlace> slots;
    for (int i = 0; i < count; i++) {
        slots.push_back({1, i / 8, i % 8});
    }
    return slots;
}

class ShiftStringTest : public panels::PanelTest {
protected:
    ShiftStringTest() : PanelTest("BBShiftString", 0x100000) {}

    void SetUp() override {
        PanelTest::SetUp();
        sysroot.write("opt/vyr/src/non-gpl/BBShiftString/BBShiftString_pru0.out", "shiftstring pru0");
        sysroot.write("opt/vyr/src/non-gpl/BBShiftString/BBShiftString_pru1.out", "shiftstring pru1");
        sysroot.write("opt/vyr/src/non-gpl/TavrinV5Support/TavrinV5PRUListener_pru0.out", "v5listener");
        usePins(StringPins(Pru1Slots()));
    }

    void usePins(const Json::Value& pins) const {
        sysroot.write("opt/vyr/capes/pb/strings/ShiftStrings.json", SaveJsonToString(pins));
    }

    // Runs one frame of `channels` and waits until PRU 1 has taken it.
    void frame(ChannelOutput& output, std::vector<uint8_t>& channels) {
        const size_t before = pru1Program.frameCount();
        output.PrepData(channels.data());
        output.SendData(channels.data());
        ASSERT_TRUE(Eventually([&] { return pru1Program.frameCount() > before; }));
    }

    ShiftStringPruProgram pru1Program;
    ShiftStringPruProgram pru0Program;
    V5ListenerProgram listener;
    SimulatedPru pru1{sysroot, 1, 0, pru1Program.program()};
    SimulatedPru pru0{sysroot, 0, 0,
                      {"", [this](const std::string& image, const SimulatedPru::Memory& memory) {
                           (image.rfind("v5listener", 0) == 0 ? listener.program() : pru0Program.program())
                               .step(image, memory);
                       }}};
};

} // namespace shiftstrings
