#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

// What the input files ask the bridge to receive. Reading them is kept apart
// from acting on them: an entry with a member of the wrong type is left out
// and named in `refused`, and the rest of the file still counts.

// Universe types of the input table.
enum BridgeInputType {
    E131_MULTICAST = 0,
    E131_UNICAST = 1,
    ARTNET_A = 2,
    ARTNET_B = 3,
    DMX_SERIAL = 4,
};

// One network universe: what ci-universes.json gives for one row.
struct NetworkUniverseConfig {
    int active = 0;
    int universe = -1;
    int size = 512;
    int startAddress = 0;  // 1-based
    int type = E131_MULTICAST;
    std::string unicastAddress;  // at most 15 characters
    int priority = 0;
};

struct NetworkInputConfig {
    std::vector<NetworkUniverseConfig> universes;
    std::optional<int> timeoutMs;  // the last "timeout" given, at least 10
    std::vector<std::string> refused;
};

// `root` is the parsed ci-universes.json.
NetworkInputConfig ParseInputUniverses(const Json::Value& root);

struct DmxInputConfig {
    std::string device;  // below /dev
    int startAddress = 1;  // 1-based
    int channelCount = 0;
};

struct DmxInputsConfig {
    std::vector<DmxInputConfig> inputs;
    std::vector<std::string> refused;
};

// `root` is the parsed ci-dmx.json.
DmxInputsConfig ParseDmxInputs(const Json::Value& root);
