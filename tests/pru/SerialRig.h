// What the serial output tests stand on: a PRU output test
// (support/PruOutputTest.h) of the BBBSerial plug-in, with two serial capes
// of four lanes and of eight.

#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "support/PruOutputTest.h"

namespace pru {

// A cape with a "serial" list of `pins`.
inline Json::Value SerialCape(const std::vector<std::string>& pins) {
    Json::Value cape;
    cape["name"] = "Test serial cape";
    for (const std::string& pin : pins) {
        Json::Value entry;
        entry["pin"] = pin;
        cape["serial"].append(entry);
    }
    return cape;
}
// The last of the four has no PRU 0 output bit.
inline const std::vector<std::string> FOUR_PINS = {"P2-02", "P2-04", "P2-06", "P1-02"};
inline const std::vector<std::string> EIGHT_PINS = {"P2-02", "P2-04", "P2-06", "P2-08",
                                                     "P2-20", "P2-24", "P2-28", "P2-30"};

struct Lane {
    int outputNumber;
    int startChannel;
    int channelCount;
};

// A BBBSerial entry on the cape `device`.
inline Json::Value SerialEntry(const std::string& subType, const std::vector<Lane>& lanes,
                               const std::string& device = "Serial4", int startChannel = 1) {
    Json::Value entry;
    entry["type"] = "BBBSerial";
    entry["enabled"] = 1;
    entry["subType"] = subType;
    entry["device"] = device;
    entry["startChannel"] = startChannel;
    entry["channelCount"] = 1;
    entry["outputs"] = Json::Value(Json::arrayValue);
    for (const Lane& lane : lanes) {
        Json::Value output;
        output["outputNumber"] = lane.outputNumber;
        output["startChannel"] = lane.startChannel;
        output["channelCount"] = lane.channelCount;
        entry["outputs"].append(output);
    }
    return entry;
}

// Lane `lane` of an interleaved frame: byte j of lane i sits at j * 8 + i.
inline std::vector<uint8_t> LaneBytes(const std::vector<uint8_t>& frame, int lane) {
    std::vector<uint8_t> bytes;
    for (size_t at = lane; at < frame.size(); at += 8) {
        bytes.push_back(frame[at]);
    }
    return bytes;
}

class SerialTest : public PruOutputTest {
protected:
    SerialTest() : PruOutputTest("BBBSerial") {}
    void SetUp() override {
        PruOutputTest::SetUp();
        sysroot.write("opt/vyr/capes/pb/strings/Serial4.json", SaveJsonToString(SerialCape(FOUR_PINS)));
        sysroot.write("opt/vyr/capes/pb/strings/Serial8.json", SaveJsonToString(SerialCape(EIGHT_PINS)));
    }
};

} // namespace pru
