// What the BBB48String tests stand on: the PocketBeagle's in-memory GPIO
// board, with two extra header pins "G0-30" and "G0-31" that the PRUs
// address on GPIO bank 0 (the PocketBeagle's own header has none there); a
// PRU system root with the fake build scripts and a string cape "TestCape"
// of eight outputs; a media folder, a private runtime folder, and the
// plug-in loaded as the loader loads it.

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PluginManager.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"
#include "panels/PanelRig.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruOutputTest.h"
#include "support/PruSysroot.h"
#include "support/TempMediaDir.h"
#include "support/WarningTexts.h"
#include "util/GPIOUtils.h"

namespace bbb48strings {

// A header pin wired to a line of the board that the PRUs address as bank
// 0, bit `bit`.
class BankZeroPin : public PinCapabilities {
public:
    BankZeroPin(const std::string& name, const PinCapabilities& line, int bit)
        : PinCapabilities(name, line.gpio), line(line), bit(bit) {
        gpioIdx = line.gpioIdx;
    }
    int configPin(const std::string& mode, bool directionOut, const std::string& description) const override {
        return line.configPin(mode, directionOut, description);
    }
    bool getValue() const override { return line.getValue(); }
    void setValue(bool value) const override { line.setValue(value); }
    int mappedGPIOIdx() const override { return 0; }
    int mappedGPIO() const override { return bit; }

private:
    const PinCapabilities& line;
    const int bit;
};

class BoardWithBankZero : public PinCapabilitiesProvider {
public:
    explicit BoardWithBankZero(PinCapabilitiesProvider& board) : board(board) {
        pins.emplace_back("G0-30", board.getPinByName("P1-29"), 30);
        pins.emplace_back("G0-31", board.getPinByName("P1-31"), 31);
    }
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        for (const BankZeroPin& pin : pins) {
            if (pin.name == name) {
                return pin;
            }
        }
        return board.getPinByName(name);
    }
    const PinCapabilities& getPinByGPIO(int chip, int line) override { return board.getPinByGPIO(chip, line); }
    const PinCapabilities& getPinByUART(const std::string& uart) override { return board.getPinByUART(uart); }
    std::vector<std::string> getPinNames() override { return board.getPinNames(); }

private:
    PinCapabilitiesProvider& board;
    std::deque<BankZeroPin> pins;
};

inline void InstallBoard() {
    static BoardWithBankZero* board = [] {
        static BoardWithBankZero provider(PocketBeagleBoardPins());
        PinCapabilities::InitGPIO("VYRD", &provider);
        return &provider;
    }();
    (void)board;
}

// The cape's outputs: banks 1 and 3, then the two bank-0 pins.
inline const std::vector<std::string>& CapePins() {
    static const std::vector<std::string> pins = {"P2-02", "P2-04", "P1-02", "P2-06",
                                                  "P2-08", "P1-04", "G0-30", "G0-31"};
    return pins;
}

inline Json::Value Cape() {
    Json::Value cape;
    cape["name"] = "TestCape";
    cape["longName"] = "Test string cape";
    for (const std::string& pin : CapePins()) {
        Json::Value output;
        output["pin"] = pin;
        cape["outputs"].append(output);
    }
    return cape;
}

// A port of `pixels` RGB nodes from 0-based channel `start`.
inline Json::Value Port(int number, int start, int pixels, const std::string& order = "RGB") {
    Json::Value port;
    port["portNumber"] = number;
    Json::Value segment;
    segment["startChannel"] = start;
    segment["pixelCount"] = pixels;
    segment["colorOrder"] = order;
    segment["brightness"] = 100;
    segment["gamma"] = "1.0";
    port["virtualStrings"].append(segment);
    return port;
}

// A BBB48String entry of `ports` on the test cape.
inline Json::Value Entry(const std::vector<Json::Value>& ports, int channels) {
    Json::Value entry;
    entry["type"] = "BBB48String";
    entry["subType"] = "TestCape";
    entry["enabled"] = 1;
    entry["startChannel"] = 1;
    entry["channelCount"] = channels;
    entry["outputs"] = Json::Value(Json::arrayValue);
    for (const Json::Value& port : ports) {
        entry["outputs"].append(port);
    }
    return entry;
}

class StringsTest : public PruOutputTest {
protected:
    static constexpr const char* SCRIPTS = "opt/vyr/src/non-gpl/BBB48String/";

    StringsTest() : PruOutputTest("BBB48String") {}

    void SetUp() override {
        PruOutputTest::SetUp();
        InstallBoard();
        sysroot.write("opt/vyr/capes/pb/strings/TestCape.json", SaveJsonToString(Cape()));
        sysroot.writeBuildScript(SCRIPTS, "compileWS2811x", "echo \"ws281x pru1\" > TavrinWS281x.out\n");
        sysroot.writeBuildScript(SCRIPTS, "compileWS2811x_gpio0", "echo \"ws281x pru0\" > TavrinWS281x_gpio0.out\n");
    }

    // What the script `name` recorded, one line per entry; empty when it did not run.
    std::vector<std::string> scriptLog(const std::string& name) const {
        const std::string text = GetFileContents(sysroot.file(name + ".log"));
        return text.empty() ? std::vector<std::string>{} : split(TrimWhiteSpace(text), '\n');
    }

    std::string state(int pru) const {
        return TrimWhiteSpace(GetFileContents(sysroot.file(PruSysroot::remoteproc(pru) + "/state")));
    }
};

} // namespace bbb48strings
