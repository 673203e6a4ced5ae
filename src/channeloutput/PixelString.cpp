/*
 * Turns the configuration of one output port into lookup tables, so that sending a frame is only
 * table reads. Init reads the segments in wire order, adding up their bytes, then sizes outputMap
 * once and fills in the channel index behind every output byte. Each segment keeps a pointer into
 * outputMap and its own 256-entry value table for brightness, gamma and inversion. prepareOutput
 * runs after Init and walks the segments in the same order, writing them back to back into
 * outputBuffer. Bytes without a pixel go through the same path, using reserved channel indexes for
 * dark and always-on data.
 */
#include "channeloutput/PixelString.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "OutputMonitor.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelLimits.h"

// Entry j is the key for receiver j. Entry 0 also serves a port without smart receivers, because
// ReadReceivers reads it whatever the type.
const char* const PixelString::SMART_RECEIVER_LABELS[SMART_RECEIVERS] = {
    "virtualStrings", "virtualStringsB", "virtualStringsC", "virtualStringsD", "virtualStringsE", "virtualStringsF"};

namespace {

// The output buffer never shrinks below what the longest port of a
// string output sends, so outputs may read it whole.
constexpr size_t MIN_OUTPUT_BUFFER = 2400;
// "differentialType" picks the receiver type and count: 1-3 type 1, 4-9
// type 2, 10-15 type 3.
constexpr int MAX_DIFFERENTIAL_TYPE = 15;

// Byte counts of the segment put in front of a receiver's pixels, in the order SetupReceiverMap
// lays them out: gap, always-on bytes, gap.
struct PseudoStringBytes {
    uint8_t preGap;
    uint8_t onBytes;
    uint8_t postGap;
};

// Types 0 to 2 make 36, 72 and 90 bytes, type 3 a bare gap of 10, and other types nothing.
// ReadReceivers picks the type from smartReceiverType and the receiver's position.
PseudoStringBytes PseudoStringBytesOfType(int type) {
    switch (type) {
    case 0: return {0, 18, 18};
    case 1: return {18, 36, 18};
    case 2: return {18, 54, 18};
    case 3: return {10, 0, 0};
    default: return {0, 0, 0};
    }
}

void FillIdentity(uint8_t (&table)[256]) {
    std::iota(std::begin(table), std::end(table), 0);
}

void FillBrightnessMap(VirtualString& vs) {
    // Brightness 100 gives a scale of about 255. At brightness 50 and gamma 1, value 200 becomes
    // 200 / 255 * 127.5 = 100; at brightness 100 and gamma 2, value 128 becomes 64.
    const float scale = float(vs.brightness) * 2.55f;
    for (int v = 0; v < 256; v++) {
        const float x = float(v) / 255.0f;
        const float y = float(std::pow(double(x), double(vs.gamma)) * double(scale));
        vs.brightnessMap[v] = y > 255.0f ? 255 : y < 0.0f ? 0 : uint8_t(std::lround(y));
    }
}

// Returns false so that a caller can report the problem and fail in one statement.
bool Refuse(const std::string& condition) {
    LogErr(Loggers::ChannelOut, "Invalid PixelString Config %s\n", condition.c_str());
    WarningHolder::AddWarning("Invalid PixelString Config: " + condition);
    return false;
}

// The first failing check's text, or empty when the segment is valid.
const char* FirstFailedCheck(const VirtualString& vs) {
    struct Check {
        bool failed;
        const char* text;
    };
    // All conditions are evaluated while the array is built, and the order decides which text is
    // reported. A negative startChannel also fails the unsigned test after it, but is named by the
    // first one. The caller has already limited pixelCount.
    const Check checks[] = {
        {vs.startChannel < 0, "vs.startChannel < 0"},
        {uint32_t(vs.startChannel) > VYRD_MAX_CHANNELS, "vs.startChannel > VYRD_MAX_CHANNELS"},
        {vs.startNulls < 0, "vs.startNulls < 0"},
        {vs.startNulls > MAX_PIXEL_STRING_LENGTH, "vs.startNulls > MAX_PIXEL_STRING_LENGTH"},
        {vs.endNulls < 0, "vs.endNulls < 0"},
        {vs.endNulls > MAX_PIXEL_STRING_LENGTH, "vs.endNulls > MAX_PIXEL_STRING_LENGTH"},
        {vs.nodeCount() > MAX_PIXEL_STRING_LENGTH,
         "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH"},
        {vs.reverse < 0, "vs.reverse < 0"},
        {vs.reverse > 1, "vs.reverse > 1"},
        {vs.groupCount < 0, "vs.groupCount < 0"},
        {vs.groupCount > vs.pixelCount, "vs.groupCount > vs.pixelCount"},
        {vs.zigZag > vs.pixelCount, "vs.zigZag > vs.pixelCount"},
        {vs.zigZag < 0, "vs.zigZag < 0"},
    };
    for (const Check& check : checks) {
        if (check.failed) {
            return check.text;
        }
    }
    return "";
}

// Every output byte costs three loads (map entry, channel, table), so the
// frame loop is bound by load throughput; a loop of one byte per pass is
// also at the mercy of where its few instructions fall against the fetch
// windows: the same code took 125 or 168 us for 48 RGBW ports depending on
// its address alone. Eight bytes per pass read the map entries in pairs and
// store once, which keeps the time low wherever the loop lands.
constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// The pair is two neighbouring map entries loaded as one word; the entry at the lower address sits
// in the low half on a little-endian host and in the high half otherwise.
uint32_t FirstOfPair(uint64_t pair) {
    return uint32_t(LITTLE_ENDIAN_HOST ? pair : pair >> 32);
}

uint32_t SecondOfPair(uint64_t pair) {
    return uint32_t(LITTLE_ENDIAN_HOST ? pair >> 32 : pair);
}

// `value` placed where byte `index` of a stored word lands in memory.
uint64_t AsByte(uint8_t value, int index) {
    // Byte 2 is shifted by 16 on a little-endian host and by 40 on a big-endian one.
    return uint64_t(value) << (LITTLE_ENDIAN_HOST ? 8 * index : 56 - 8 * index);
}

// out[i] = table[channels[map[i]]] for the `length` bytes of one segment.
void MapSegment(const uint32_t* map, int length, const uint8_t* table, const uint8_t* channels, uint8_t* out) {
    int i = 0;
    // A segment of 19 bytes takes two passes here and leaves 3 bytes to the loop below, so neither
    // the map nor the output is touched past length.
    for (; i + 8 <= length; i += 8) {
        uint64_t bytes = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            uint64_t pair;
            std::memcpy(&pair, map + i + 2 * k, sizeof pair);
            bytes |= AsByte(table[channels[FirstOfPair(pair)]], 2 * k) |
                     AsByte(table[channels[SecondOfPair(pair)]], 2 * k + 1);
        }
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    for (; i < length; i++) {
        out[i] = table[channels[map[i]]];
    }
}

} // namespace

VirtualString::VirtualString() {
    // Segments that never reach FillBrightnessMap, such as receiver gaps and null pixels, pass
    // their channel values through unchanged.
    FillIdentity(brightnessMap);
}

VirtualString::VirtualString(int type, int receiver) : VirtualString() {
    const PseudoStringBytes bytes = PseudoStringBytesOfType(type);
    receiverNum = int8_t(receiver);
    preGap = bytes.preGap;
    onBytes = bytes.onBytes;
    postGap = bytes.postGap;
    // The total goes into pixelCount so that Init reserves map space for the gaps and on bytes as
    // it does for pixels, at one channel per node.
    pixelCount = preGap + onBytes + postGap;
}

int VirtualString::channelsPerNode() const {
    // This test comes before the white one, so a receiver segment or a single-colour string counts
    // one channel whatever whiteOffset says.
    if (isSmartReceiver() || colorOrder == kColorOrderONE) {
        return 1;
    }
    return whiteOffset == -1 ? 3 : 4;
}

PixelString::PixelString(bool smartReceiversSupported) : smartReceiversSupported(smartReceiversSupported) {}

PixelString::~PixelString() {
    // Init sets pinConfig just before it registers the port, so an Init that failed while reading
    // the strings leaves nothing to remove.
    if (!pinConfig.isNull()) {
        OutputMonitor::INSTANCE.RemovePortConfiguration(portNumber, pinConfig);
    }
}

bool PixelString::Init(const Json::Value& portConfig, const Json::Value* pinConfiguration) {
    bool invert = false;
    try {
        portNumber = jsonInt(portConfig, "portNumber", 0);
        invert = pinConfiguration && jsonBool(*pinConfiguration, "inverted", false);
    } catch (const JsonTypeError& e) {
        return Refuse(e.what());
    }
    // AddVirtualString adds to this count, and the map size, segment offsets and final GPIO
    // command all come from it.
    outputChannels = 0;
    smartReceiverType = 0;
    int receivers = 1;
    if (!SetupSmartReceivers(portConfig, receivers) || !ReadReceivers(portConfig, receivers)) {
        return false;
    }

    // Registration waits until the segments are read, because the monitor is told whether the port
    // sends anything.
    if (pinConfiguration) {
        pinConfig = *pinConfiguration;
        OutputMonitor::INSTANCE.AddPortConfiguration(portNumber, pinConfig, outputChannels > 0);
    }

    // SetupMap doesn't write the entries of null nodes, so they keep this fill and read the spare
    // zero byte. With 2 start nulls in RGB, the pixels begin 6 entries into the segment and the
    // first 6 stay dark.
    outputMap.assign(size_t(outputChannels), VYRD_MAX_CHANNELS);
    int offset = 0;
    for (VirtualString& vs : virtualStrings) {
        // The pointer stays valid only while outputMap keeps its storage, so the map must not be
        // resized after this loop.
        vs.chMap = outputMap.data() + offset;
        vs.chMapLen = vs.nodeCount() * vs.channelsPerNode();
        SetupMap(offset + vs.startNulls * vs.channelsPerNode(), vs);
        offset += vs.chMapLen;
    }
    // Pushed after the loop, so the command at the end of the data follows those of the receiver
    // gaps and offsets stay in rising order.
    if (outputChannels > 0) {
        gpioCommands.push_back({portNumber, outputChannels, 0});
    }
    outputBuffer.assign(std::max(size_t(outputChannels), MIN_OUTPUT_BUFFER), 0);

    // Inversion rewrites the value tables, so it has to follow ReadReceivers, which fills them.
    // Null nodes are inverted too: their 0 goes out as 255.
    if (invert) {
        invertOutput();
    }
    DumpConfig();
    return true;
}

bool PixelString::SetupSmartReceivers(const Json::Value& portConfig, int& receivers) {
    if (!smartReceiversSupported) {
        return true;
    }
    int differentialType = 0;
    try {
        differentialType = jsonInt(portConfig, "differentialType", 0);
    } catch (const JsonTypeError& e) {
        return Refuse(e.what());
    }
    if (differentialType > MAX_DIFFERENTIAL_TYPE) {
        return Refuse("differentialType > 15: a port has at most six smart receivers");
    }
    // Type 2 means smartReceiverType 1 with two receivers, 7 means type 2 with four, and 12 means
    // type 3 with three. A port with 0 keeps the single receiver set by Init.
    if (differentialType == 0) {
        smartReceiversSupported = false;
    } else if (differentialType <= 3) {
        smartReceiverType = 1;
        receivers = differentialType;
        // Only this type has a lead-in before receiver 0: 18 always-on bytes and a gap of 18. It
        // must be added before ReadReceivers appends the first strings.
        AddVirtualString(VirtualString(0, 0));
    } else if (differentialType <= 9) {
        smartReceiverType = 2;
        receivers = differentialType - 3;
    } else {
        smartReceiverType = 3;
        receivers = differentialType - 9;
    }
    return true;
}

bool PixelString::ReadReceivers(const Json::Value& portConfig, int receivers) {
    // Taken after any lead-in was added, so those 36 bytes don't count as pixels in the test
    // below.
    const int before = outputChannels;
    if (!AddVirtualStrings(portConfig, SMART_RECEIVER_LABELS[0])) {
        return false;
    }
    bool anyPixels = outputChannels > before;
    // An empty first receiver still gets one dark node for these two types, so that its place in
    // the data isn't empty when later receivers follow.
    if (!anyPixels && (smartReceiverType == 1 || smartReceiverType == 2)) {
        AddNullPixelString();
    }
    for (int j = 1; j < receivers; j++) {
        const size_t segmentsBefore = virtualStrings.size();
        const int channelsBefore = outputChannels;
        // For smartReceiverType 1 the lead-in grows with the position: receiver 1 gets 72 bytes
        // and receiver 2 gets 90. Type 2 uses the 10-byte gap each time, and type 3 an empty
        // segment.
        const int pseudoType = smartReceiverType == 1 ? j : smartReceiverType == 2 ? 3 : 4;
        AddVirtualString(VirtualString(pseudoType, j));
        const int afterPseudo = outputChannels;
        if (!AddVirtualStrings(portConfig, SMART_RECEIVER_LABELS[j])) {
            return false;
        }
        if (outputChannels > afterPseudo) {
            anyPixels = true;
        } else if (j == receivers - 1) {
            virtualStrings.resize(segmentsBefore);
            outputChannels = channelsBefore;
        } else {
            AddNullPixelString();
        }
    }
    // With no pixel on any receiver, the lead-ins and dark nodes are dropped as well. The zero
    // count makes Init register the port as unused and skip the final GPIO command.
    if (!anyPixels) {
        virtualStrings.assign(1, VirtualString());
        outputChannels = 0;
    }
    return true;
}

// One bad entry fails the whole call, and with it Init; segments added before it stay in the list.
bool PixelString::AddVirtualStrings(const Json::Value& portConfig, const char* key) {
    try {
        for (const Json::Value& config : jsonArray(portConfig, key)) {
            VirtualString vs;
            if (!ReadVirtualString(config, vs)) {
                return false;
            }
            AddVirtualString(vs);
        }
    } catch (const JsonTypeError& e) {
        return Refuse(e.what());
    }
    return true;
}

bool PixelString::ReadVirtualString(const Json::Value& config, VirtualString& vs) const {
    std::string colorOrder;
    int brightness = 100;
    std::string gamma;
    // One try block covers all the reads, so a wrong type in any field refuses the string before a
    // value is used.
    try {
        vs.startChannel = jsonInt(config, "startChannel", 0);
        vs.pixelCount = jsonInt(config, "pixelCount", 0);
        vs.groupCount = jsonInt(config, "groupCount", 0);
        vs.reverse = jsonInt(config, "reverse", 0);
        vs.startNulls = jsonInt(config, "nullNodes", 0);
        vs.description = jsonString(config, "description", "");
        vs.endNulls = jsonInt(config, "endNulls", 0);
        vs.zigZag = jsonInt(config, "zigZag", 0);
        brightness = jsonInt(config, "brightness", 0);
        gamma = jsonString(config, "gamma", "");
        colorOrder = jsonString(config, "colorOrder", "");
    } catch (const JsonTypeError& e) {
        return Refuse(e.what());
    }
    // Unsigned, so a negative brightness is full brightness too.
    vs.brightness = std::min<uint32_t>(uint32_t(brightness), 100);
    // Text that isn't a number gives 0 from strtod, which the clamp raises to 0.01.
    vs.gamma = std::clamp(float(strtod(gamma.c_str(), nullptr)), 0.01f, 50.0f);

    if (vs.pixelCount < 0) {
        return Refuse("vs.pixelCount < 0");
    }
    if (vs.pixelCount > MAX_PIXEL_STRING_LENGTH) {
        return Refuse("vs.pixelCount > MAX_PIXEL_STRING_LENGTH");
    }
    // This returns before the other checks, so leftover settings can't refuse an empty entry; a
    // groupCount of 5, for instance, would otherwise exceed the pixel count.
    if (vs.pixelCount == 0) {
        // A placeholder: it sends nothing, whatever else it names.
        vs.colorOrder = ColorOrderFromString("RGB");
        vs.startChannel = 0;
        vs.groupCount = 1;
        vs.reverse = 0;
        vs.startNulls = 0;
        vs.endNulls = 0;
        vs.zigZag = 0;
        FillIdentity(vs.brightnessMap);
        return true;
    }
    const std::string failed = FirstFailedCheck(vs);
    if (!failed.empty()) {
        return Refuse(failed);
    }

    // "WRGB" gives whiteOffset 0 and "RGBW" gives 3, both leaving "RGB" for the lookup. Any
    // four-letter order that doesn't start with W is taken as white last.
    if (colorOrder.size() == 4) {
        vs.whiteOffset = colorOrder[0] == 'W' ? 0 : 3;
        colorOrder = vs.whiteOffset == 0 ? colorOrder.substr(1) : colorOrder.substr(0, 3);
    } else if (colorOrder.size() == 1) {
        colorOrder = "W";
    }
    vs.colorOrder = ColorOrderFromString(colorOrder);

    // Groups of one are the same as no grouping, as p / 1 is p.
    if (vs.groupCount == 1) {
        vs.groupCount = 0;
    }
    // A window of one node reads the same both ways, and a window as long as the string has no
    // second window to turn, so both become 0 and skip the zigzag step.
    if (vs.zigZag == 1 || vs.zigZag == vs.pixelCount) {
        vs.zigZag = 0;
    }
    FillBrightnessMap(vs);
    return true;
}

// Byte count and list change together here; the order of calls is the order on the wire.
void PixelString::AddVirtualString(const VirtualString& vs) {
    outputChannels += vs.nodeCount() * vs.channelsPerNode();
    virtualStrings.push_back(vs);
}

void PixelString::AddNullPixelString() {
    VirtualString vs;
    // SetupNodeMap sends every index from this one up to the spare zero byte, so the node takes up
    // its bytes but stays dark.
    vs.startChannel = VYRD_MAX_CHANNELS;
    vs.pixelCount = 1;
    AddVirtualString(vs);
}

void PixelString::SetupMap(int offset, const VirtualString& vs) {
    if (vs.isSmartReceiver()) {
        SetupReceiverMap(offset, vs);
        return;
    }
    uint32_t* map = outputMap.data() + offset;
    const int cpn = vs.channelsPerNode();
    SetupNodeMap(map, vs);
    DumpMap("BEFORE ZIGZAG");
    // With 8 pixels and zigZag 3, the nodes come out as 0 1 2 5 4 3 6 7.
    if (vs.zigZag > 0) {
        // Every second window of zigZag nodes runs backwards; a partial
        // last window is left as it is.
        for (int first = vs.zigZag; first + vs.zigZag <= vs.pixelCount; first += 2 * vs.zigZag) {
            FlipPixels(map + first * cpn, map + (first + vs.zigZag - 1) * cpn, cpn);
        }
        DumpMap("AFTER ZIGZAG");
    }
    // Reversal works on the zigzagged order, so that example becomes 7 6 3 4 5 2 1 0. Swapping the
    // two steps would turn different windows whenever the last one is partial.
    if (vs.reverse == 1 && vs.pixelCount > 1) {
        FlipPixels(map, map + (vs.pixelCount - 1) * cpn, cpn);
        DumpMap("AFTER REVERSE");
    }
}

void PixelString::SetupNodeMap(uint32_t* map, const VirtualString& vs) const {
    // Which of a node's R, G and B channels each colour order sends first,
    // second and third.
    static constexpr int ORDER[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    const int cpn = vs.channelsPerNode();
    // Channels past the end of the buffer read the always-zero spare byte.
    auto channel = [](int64_t index) {
        return index < int64_t(VYRD_MAX_CHANNELS) ? uint32_t(index) : VYRD_MAX_CHANNELS;
    };
    for (int p = 0; p < vs.pixelCount; p++) {
        // With groupCount 3, pixels 0 to 2 repeat node 0 and pixels 3 to 5 repeat node 1, so a
        // group uses up only one node's channels.
        const int node = vs.groupCount > 0 ? p / vs.groupCount : p;
        const int64_t base = int64_t(vs.startChannel) + int64_t(node) * cpn;
        if (vs.colorOrder == kColorOrderONE) {
            *map++ = channel(base);
            continue;
        }
        // With white first and startChannel 100, pixel 2 of an ungrouped string has base 108:
        // white reads 108 and the colours 109 to 111. With white last, the colours read 108 to 110
        // and white 111.
        const int colorBase = vs.whiteOffset == 0 ? 1 : 0;
        if (vs.whiteOffset == 0) {
            *map++ = channel(base);
        }
        for (int c : ORDER[vs.colorOrder]) {
            *map++ = channel(base + colorBase + c);
        }
        if (vs.whiteOffset == 3) {
            *map++ = channel(base + 3);
        }
    }
}

void PixelString::SetupReceiverMap(int offset, const VirtualString& vs) {
    uint32_t* map = outputMap.data();
    int position = offset;
    // Each gap is bracketed by two GPIO commands, 0 at its first byte and 1 just after its last.
    // For a lead-in of 18, 36 and 18 bytes at offset 100, they fall at 100, 118, 154 and 172.
    auto gap = [&](int length) {
        gpioCommands.push_back({portNumber, position, 0});
        std::fill_n(map + position, length, VYRD_MAX_CHANNELS);
        position += length;
        gpioCommands.push_back({portNumber, position, 1});
    };
    if (vs.preGap > 0) {
        gap(vs.preGap);
    }
    if (vs.onBytes > 0) {
        // The on bytes are a channel index like any other, so prepareOutput needs no special case
        // for them.
        std::fill_n(map + position, vs.onBytes, VYRD_ALWAYS_ON);
        position += vs.onBytes;
    }
    if (vs.postGap > 0) {
        gap(vs.postGap);
    }
}

void PixelString::FlipPixels(uint32_t* first, uint32_t* last, int channelsPerNode) const {
    // last points at the first entry of the last node, not past the end: for 5 nodes of 3
    // channels, last - first is 12 and the count is 15 / 3 = 5. Whole nodes are swapped, which
    // keeps the colour order within each, and an odd middle node stays put.
    const int nodes = int(last - first + channelsPerNode) / channelsPerNode;
    for (int k = 0; k < nodes / 2; k++) {
        std::swap_ranges(first + k * channelsPerNode, first + (k + 1) * channelsPerNode,
                         first + (nodes - 1 - k) * channelsPerNode);
    }
}

// Works on the tables alone, so frames cost the same either way, and a second call restores the
// original values.
void PixelString::invertOutput() {
    inverted = !inverted;
    for (VirtualString& vs : virtualStrings) {
        for (uint8_t& entry : vs.brightnessMap) {
            entry = uint8_t(~entry);
        }
    }
}

// channelData must be readable at the two reserved indexes as well as at the real channels. The
// result points into this object's buffer and is overwritten by the next call; bytes past the last
// segment keep the zeros from Init.
uint8_t* PixelString::prepareOutput(const uint8_t* channelData) {
    uint8_t* out = outputBuffer.data();
    for (const VirtualString& vs : virtualStrings) {
        MapSegment(vs.chMap, vs.chMapLen, vs.brightnessMap, channelData, out);
        out += vs.chMapLen;
    }
    return outputBuffer.data();
}

void PixelString::DumpMap(const char* label) const {
    // Tested once up front, so the walk over the whole map is skipped unless it will be logged.
    // The dump covers all segments, and those not yet set up still show the fill value.
    if (!WillLog(LOG_EXCESSIVE, Loggers::ChannelOut)) {
        return;
    }
    LogExcess(Loggers::ChannelOut, "OutputMap: %s\n", label);
    for (size_t i = 0; i < outputMap.size(); i++) {
        LogExcess(Loggers::ChannelOut, "map[%d] = %d\n", int(i), int(outputMap[i]));
    }
}

void PixelString::DumpConfig() const {
    if (!WillLog(LOG_DEBUG, Loggers::ChannelOut)) {
        return;
    }
    LogDebug(Loggers::ChannelOut, "        port number      : %d\n", portNumber);
    int number = 0;
    for (const VirtualString& vs : virtualStrings) {
        // Receiver lead-ins are left out and don't use up a number, so the numbering counts only
        // pixel strings, dark fillers included.
        if (vs.isSmartReceiver()) {
            continue;
        }
        LogDebug(Loggers::ChannelOut, "        --- Virtual String #%d ---\n", ++number);
        LogDebug(Loggers::ChannelOut, "        description   : %s\n", escapeForLog(vs.description).c_str());
        LogDebug(Loggers::ChannelOut, "        start channel : %d\n", vs.startChannel);
        LogDebug(Loggers::ChannelOut, "        pixel count   : %d\n", vs.pixelCount);
        // Values are logged as stored after reading: a configured group count of 1 shows as 0.
        LogDebug(Loggers::ChannelOut, "        group count   : %d\n", vs.groupCount);
        LogDebug(Loggers::ChannelOut, "        reverse       : %d\n", vs.reverse);
        LogDebug(Loggers::ChannelOut, vs.whiteOffset == 0 ? "        color order   : W%s\n" : "        color order   : %s\n",
                 ColorOrderToString(vs.colorOrder).c_str());
        LogDebug(Loggers::ChannelOut, "        start nulls   : %d\n", vs.startNulls);
        LogDebug(Loggers::ChannelOut, "        end nulls     : %d\n", vs.endNulls);
        LogDebug(Loggers::ChannelOut, "        zig zag       : %d\n", vs.zigZag);
        LogDebug(Loggers::ChannelOut, "        brightness    : %d\n", int(vs.brightness));
        LogDebug(Loggers::ChannelOut, "        gamma         : %.3f\n", double(vs.gamma));
    }
}
