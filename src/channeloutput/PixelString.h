#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ColorOrder.h"

// The most nodes, null nodes included, that one segment may drive.
constexpr int MAX_PIXEL_STRING_LENGTH = 1600;
// A "-str-N" suffix names string N of a model; N stays below this.
constexpr int MAX_MODEL_STRING_NUMBER = 10000;

// At output byte `offset` of port `port` the generated PRU code takes the
// port's output out of its GPIO mask (`on` 0) or puts it back (`on` 1), so
// that smart receivers see gaps in the signal.
struct GPIOCommand {
    int32_t port;
    int32_t offset;
    int32_t on;
};

// One segment of a pixel-string port: a run of nodes taking their channels
// from one range of the channel buffer, or the fixed signalling bytes a
// smart receiver expects before its own segments (a pseudo string).
class VirtualString {
public:
    VirtualString();
    // The pseudo string of receiver `receiver` (0 = A): type 0 to 2 are the
    // receivers A to C of a type-1 port, 3 a receiver of a type-2 port, and
    // any other type the byte-less marker of a receiver of a type-3 port.
    VirtualString(int type, int receiver);

    bool isSmartReceiver() const { return receiverNum != -1; }
    // The marker that starts a receiver of a type-3 port.
    bool isTavrinV5SmartReceiver() const { return isSmartReceiver() && preGap == 0 && onBytes == 0 && postGap == 0; }
    int channelsPerNode() const;
    // The nodes on the wire, null nodes included.
    int nodeCount() const { return startNulls + pixelCount + endNulls; }

    int32_t startChannel = 0;
    int32_t pixelCount = 0;
    int32_t groupCount = 0;  // 0: no grouping
    int32_t reverse = 0;
    VyrColorOrder colorOrder = kColorOrderRGB;
    int32_t startNulls = 0;
    int32_t endNulls = 0;
    int32_t zigZag = 0;  // 0: no folding
    uint32_t brightness = 100;
    float gamma = 1.0f;
    uint8_t brightnessMap[256];
    int32_t whiteOffset = -1;  // -1: no white channel; 0: white first; 3: white last
    int8_t receiverNum = -1;   // -1: a real segment; 0 to 5: the pseudo string of receiver A to F
    uint8_t preGap = 0;
    uint8_t onBytes = 0;
    uint8_t postGap = 0;
    std::string description;
    // The segment's part of its port's output map, set by PixelString::Init.
    uint32_t* chMap = nullptr;
    int32_t chMapLen = 0;
};

// One physical pixel-string port of a string output: its segments in wire
// order and, from Init on, a map from every output byte to the channel it
// shows, so that a frame costs two table lookups per byte.
//
// Init runs on the main thread while the output is made; prepareOutput then
// runs on the channel output thread, for one port at a time.
class PixelString {
public:
    static constexpr int SMART_RECEIVERS = 6;
    // The configuration keys of receiver A to F's segments.
    static const char* const SMART_RECEIVER_LABELS[SMART_RECEIVERS];

    explicit PixelString(bool smartReceiversSupported = false);
    // Takes the port out of the port registry when Init registered it.
    ~PixelString();
    PixelString(const PixelString&) = delete;
    PixelString& operator=(const PixelString&) = delete;

    // Reads the port's configuration, builds its map and tables and, given
    // a pin configuration, registers the port with the port registry. False,
    // with the reason logged and raised as a warning, when a segment is
    // invalid; the port is then unusable.
    bool Init(const Json::Value& portConfig, const Json::Value* pinConfiguration = nullptr);

    // Fills and returns the port's output buffer for one frame; its first
    // outputChannels bytes are the port's data. `channelData` is the whole
    // channel buffer, spare bytes included.
    uint8_t* prepareOutput(const uint8_t* channelData);

    void DumpConfig() const;

    // Names a pixel overlay model after every described segment of the
    // output's ports, and after every undescribed real one by its port, when
    // the overlay manager creates models automatically; models that exist
    // already are left alone. Throws std::invalid_argument or
    // std::out_of_range (text "stoi") for a "-str-" name without a valid
    // string number.
    static void AutoCreateOverlayModels(const std::vector<PixelString*>& strings);

    int32_t portNumber = 0;
    int32_t outputChannels = 0;
    std::vector<uint8_t> outputBuffer;
    std::vector<VirtualString> virtualStrings;
    std::vector<GPIOCommand> gpioCommands;
    std::vector<uint32_t> outputMap;
    int32_t smartReceiverType = 0;  // 0: no smart receivers; 1, 2 or 3
    bool smartReceiversSupported;
    bool inverted = false;
    Json::Value pinConfig;  // null until Init gets one

private:
    bool ReadVirtualString(const Json::Value& config, VirtualString& vs) const;
    // Reads and adds the segments of `key`; false when one is invalid.
    bool AddVirtualStrings(const Json::Value& portConfig, const char* key);
    void AddVirtualString(const VirtualString& vs);
    void AddNullPixelString();
    // Reads "differentialType" and adds receiver A's pseudo string; false
    // when it asks for more receivers than a port has. Returns the number of
    // receivers through `receivers`.
    bool SetupSmartReceivers(const Json::Value& portConfig, int& receivers);
    // Reads receiver A's and then the further receivers' segments.
    bool ReadReceivers(const Json::Value& portConfig, int receivers);
    void SetupMap(int offset, const VirtualString& vs);
    void SetupNodeMap(uint32_t* map, const VirtualString& vs) const;
    void SetupReceiverMap(int offset, const VirtualString& vs);
    void FlipPixels(uint32_t* first, uint32_t* last, int channelsPerNode) const;
    void invertOutput();
    void DumpMap(const char* label) const;
};
