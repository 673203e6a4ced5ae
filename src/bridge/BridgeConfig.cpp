/*
 * Turns the "channelInputs" list of a parsed JSON configuration into universe rows or DMX inputs.
 * Both parsers walk the same list and pick the entries of their own type that are enabled, passing
 * over the rest silently. Problems are thrown as exceptions deep in the parsing and caught at the
 * nearest entry or block, where they become a numbered line in `refused`. One bad entry therefore
 * does not cost the good ones around it.
 */
#include "bridge/BridgeConfig.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/json.h"

namespace {
constexpr int MIN_TIMEOUT_MS = 10;
constexpr int64_t HIGHEST_UNIVERSE = 65535;
constexpr size_t UNICAST_ADDRESS_CHARS = 15;

// A value that makes an entry unusable although its types are right.
class BadEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A missing or null member counts as an empty list; only a value of another type is an error. The
// result refers into `obj` or to the static empty list, so `obj` must outlive it.
const Json::Value& arrayMember(const Json::Value& obj, const char* key) {
    static const Json::Value EMPTY(Json::arrayValue);
    if (!obj.isObject() || !obj.isMember(key) || obj[key].isNull()) {
        return EMPTY;
    }
    if (!obj[key].isArray()) {
        throw JsonTypeError(std::string("\"") + key + "\" must be a list");
    }
    return obj[key];
}

int clampToInt(int64_t value) {
    return static_cast<int>(
        std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The rows of one universe block, appended to `out`.
void addUniverseBlock(const Json::Value& block, std::vector<NetworkUniverseConfig>& out) {
    if (!block.isObject()) {
        throw JsonTypeError("a universe block must be an object");
    }
    // Tested before the other fields are read, so a switched-off block is not refused for what
    // they contain.
    if (jsonInt(block, "active", 0) == 0) {
        return;
    }
    NetworkUniverseConfig row;
    row.active = jsonInt(block, "active", 0);
    int first = jsonInt(block, "id", 0);
    int count = jsonInt(block, "universeCount", 1);
    int startChannel = jsonInt(block, "startChannel", 0);
    row.size = jsonInt(block, "channelCount", 0);
    row.type = jsonInt(block, "type", 0);
    row.priority = jsonInt(block, "priority", 0);
    if (row.type == E131_UNICAST) {
        row.unicastAddress = jsonString(block, "address", "").substr(0, UNICAST_ADDRESS_CHARS);
    }
    // Such a block is skipped without an entry in `refused`, unlike one whose universe range is
    // impossible.
    if (row.type < E131_MULTICAST || row.type > ARTNET_B || count <= 0) {
        return;
    }
    // Universe numbers are 16 bits on the wire; a block beyond them could
    // never receive anything and, with a huge count, would eat the memory.
    if (first < 0 || first + static_cast<int64_t>(count) - 1 > HIGHEST_UNIVERSE) {
        throw BadEntry("universes " + std::to_string(first) + " to " +
                       std::to_string(first + static_cast<int64_t>(count) - 1) + " lie outside 0 to 65535");
    }
    // One row per universe, with channels laid end to end: id 10, count 3, start channel 1 and 512
    // channels give universe 10 at 1, 11 at 513 and 12 at 1025.
    for (int k = 0; k < count; k++) {
        row.universe = first + k;
        row.startAddress = clampToInt(startChannel + static_cast<int64_t>(k) * row.size);
        out.push_back(row);
    }
}

void addUniverseInput(const Json::Value& input, NetworkInputConfig& config, const std::string& where) {
    if (!input.isObject()) {
        throw JsonTypeError("an input must be an object");
    }
    if (jsonString(input, "type", "") != "universes" || jsonInt(input, "enabled", 0) == 0) {
        return;
    }
    std::optional<int> timeout;
    if (input.isMember("timeout") && !input["timeout"].isNull()) {
        // A time-out below the minimum is raised to it, so 0 becomes 10. An absent or null one
        // leaves the setting unset by this input.
        timeout = std::max(jsonInt(input, "timeout", 0), MIN_TIMEOUT_MS);
    }
    const Json::Value& blocks = arrayMember(input, "universes");
    // Stored only once the block list has proved to be a list, so an input refused for that leaves
    // the time-out alone. When several inputs give one, the last wins.
    if (timeout) {
        config.timeoutMs = timeout;
    }
    for (Json::ArrayIndex b = 0; b < blocks.size(); b++) {
        // Caught per block so that the remaining blocks are still read. A block throws before its
        // first row is appended, so a refused one leaves no partial rows.
        try {
            addUniverseBlock(blocks[b], config.universes);
        } catch (const std::runtime_error& e) {  // JsonTypeError or BadEntry
            config.refused.push_back(where + ", universe block " + std::to_string(b + 1) + ": " + e.what());
        }
    }
}

// The file's input list, or null (with the reason in `refused`) when it has
// none of the right type.
const Json::Value* channelInputs(const Json::Value& root, std::vector<std::string>& refused) {
    try {
        // The address stays valid after the return because it points into `root` or at the static
        // empty list. A root that is not an object yields the empty list, with nothing refused.
        return &arrayMember(root, "channelInputs");
    } catch (const JsonTypeError& e) {
        refused.push_back(e.what());
        return nullptr;
    }
}
} // namespace

NetworkInputConfig ParseInputUniverses(const Json::Value& root) {
    NetworkInputConfig config;
    const Json::Value* inputs = channelInputs(root, config.refused);
    if (!inputs) {
        return config;
    }
    for (Json::ArrayIndex i = 0; i < inputs->size(); i++) {
        std::string where = "input " + std::to_string(i + 1);
        try {
            // Errors that reach this level concern the input as a whole; those inside a block were
            // already recorded with the block's number.
            addUniverseInput((*inputs)[i], config, where);
        } catch (const JsonTypeError& e) {
            config.refused.push_back(where + ": " + e.what());
        }
    }
    return config;
}

DmxInputsConfig ParseDmxInputs(const Json::Value& root) {
    DmxInputsConfig config;
    const Json::Value* inputs = channelInputs(root, config.refused);
    if (!inputs) {
        return config;
    }
    for (Json::ArrayIndex i = 0; i < inputs->size(); i++) {
        const Json::Value& input = (*inputs)[i];
        try {
            if (!input.isObject()) {
                throw JsonTypeError("an input must be an object");
            }
            if (jsonString(input, "type", "") != "dmx" || !jsonBool(input, "enabled", false)) {
                continue;
            }
            DmxInputConfig dmx;
            dmx.startAddress = jsonInt(input, "startAddress", 1);
            dmx.channelCount = jsonInt(input, "channelCount", 0);
            dmx.device = jsonString(input, "device", "");
            // Added only after every field has been read, so an entry with a wrong type leaves
            // nothing half filled in the list.
            config.inputs.push_back(dmx);
        } catch (const JsonTypeError& e) {
            config.refused.push_back("input " + std::to_string(i + 1) + ": " + e.what());
        }
    }
    return config;
}
