/*
 * Drives LED panel walls behind ColorLight receiver cards over a raw packet socket. Init does the
 * costly work once: it lays out the panels, checks the link, opens the socket, asks the cards for
 * their firmware version if the settings give 0, and turns the layout into pixel runs and send
 * lists. After that PrepData copies channel values through the gamma curve into rowData and sends
 * the brightness and row frames, and SendData sends the frame that displays them. The send lists
 * point into rowData and the frame members, so those buffers must not be resized or moved once the
 * lists are built.
 */
#include "channeloutput/ColorLight-5a-75/ColorLight-5a-75.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "base/warnings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ColorLight-5a-75/ColorLightDetector.h"
#include "channeloutput/ColorLight-5a-75/ColorLightInterface.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/Plugin.h"

namespace {

// Row numbers and first pixels are 16-bit fields of the row frames.
constexpr int ROW_FIELD_LIMIT = 65536;
// Firmware from this major version on wants the brightness and display
// frames twice.
constexpr int DOUBLE_FRAME_FIRMWARE = 13;

// Layouts saved before "cfgVersion" 2 named orientations the other way
// round: left for right and upside down for normal.
void SwapLegacyOrientations(Json::Value& config) {
    // Asking a non-const value for a missing "panels" member adds a null one, which then fails the
    // array test.
    Json::Value& panels = config["panels"];
    if (!panels.isArray()) {
        return;
    }
    for (Json::Value& panel : panels) {
        if (!panel.isObject()) {
            continue;  // the layout refuses it
        }
        const std::string given = jsonString(panel, "orientation", "");
        // Only the first letter counts. A missing or empty orientation is read as N, so a legacy
        // panel without one becomes U; letters other than these four are written back unswapped.
        char orientation = given.empty() ? 'N' : given[0];
        switch (orientation) {
        case 'N': orientation = 'U'; break;
        case 'U': orientation = 'N'; break;
        case 'L': orientation = 'R'; break;
        case 'R': orientation = 'L'; break;
        default: break;
        }
        panel["orientation"] = std::string(1, orientation);
    }
}

// The cards' brightness from the entry's percentage: 100 % (and a missing,
// zero or out-of-range value) is 255.
uint8_t BrightnessLevel(const Json::Value& config) {
    int percent = jsonInt(config, "brightness", 100);
    if (percent <= 0 || percent > 100) {
        percent = 100;
    }
    // The integer division drops the fraction: 50 gives 12750 / 100 = 127, and the lowest accepted
    // value, 1, gives 2.
    return static_cast<uint8_t>(percent * 255 / 100);
}

} // namespace

ColorLight5a75Output::ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "ColorLight5a75Output::ColorLight5a75Output(%u, %u)\n", startChannel, channelCount);
}

ColorLight5a75Output::~ColorLight5a75Output() {
    LogDebug(Loggers::ChannelOut, "ColorLight5a75Output::~ColorLight5a75Output()\n");
}

// The order of the steps matters. The layout sets the sizes and channelCount that later steps
// read, detection sends on the socket and so needs it open, and the send lists wait for the
// firmware version because it decides how many copies they hold.
int ColorLight5a75Output::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "ColorLight5a75Output::Init(JSON)\n");
    interfaceName = jsonString(config, "interface", "eth1");
    if (!ColorLightInterface::IsInterfaceName(interfaceName)) {
        return refuse("ColorLight: \"" + interfaceName +
                      "\" is not a network interface name (1 to 15 characters without '/', ':' or spaces).");
    }
    if (!buildLayout(config)) {
        return 0;
    }
    buildGammaCurve(config);
    firmwareVersion = getSettingInt("ColorlightFirmwareVersion");
    linkDownDisable = getSettingInt("ColorlightLinkDownDisable") == 1;
    // The link goes first, so an output that linkDownDisable keeps off does not open a socket.
    if (!checkLink() || !openSocket()) {
        return 0;
    }
    // A nonzero version in the settings skips detection, which can hold up Init for seconds when
    // many cards answer. If no card answers, the output still goes on unless linkDownDisable is
    // set.
    if (firmwareVersion == 0) {
        ColorLightDetection detection = DetectColorLightReceivers(fd.get(), interfaceName);
        receivers = std::move(detection.receivers);
        firmwareVersion = detection.highestFirmware;
        if (receivers.empty() && linkDownDisable) {
            LogErr(Loggers::ChannelOut, "ColorLight: no receiver cards on %s; the output stays off\n",
                   interfaceName.c_str());
            return 0;
        }
    }
    buildRowMap();
    buildSendLists(BrightnessLevel(config));
    AddPanelOverlayModel(config, startChannel, channelCount, invertedData, height);
    return ChannelOutput::Init(config);
}

// Works on Init's own copy of the configuration, so swapped orientations reach the later steps of
// Init but not the caller's value. The swap has to come before BuildPanelLayout reads the panels.
// Returns false when the layout is refused.
bool ColorLight5a75Output::buildLayout(Json::Value& config) {
    const PanelSettings settings = ReadPanelSettings(config, 8);
    panelWidth = settings.panelWidth;
    panelHeight = settings.panelHeight;
    invertedData = settings.invertedData;
    colorOrder = settings.colorOrder;
    legacyChainOrder = jsonInt(config, "cfgVersion", 0) < 2;
    if (legacyChainOrder) {
        SwapLegacyOrientations(config);
    }
    std::string error;
    // The limits keep row numbers and first pixels within their 16-bit fields. With panels 16 rows
    // high the first is 65536 / 16 = 4096, and 4096 * 16 rows are numbered 0 to 65535.
    panelMatrix = BuildPanelLayout(config, settings, std::max(1, ROW_FIELD_LIMIT / panelHeight),
                                   std::max(1, ROW_FIELD_LIMIT / panelWidth), error);
    if (!panelMatrix) {
        refuse("ColorLight: " + error + ".");
        return false;
    }
    int highestOutput = 0;
    int highestChain = 0;
    for (int p = 0; p < panelMatrix->PanelCount(); p++) {
        highestOutput = std::max(highestOutput, panelMatrix->Panel(p).outputNumber);
        highestChain = std::max(highestChain, panelMatrix->Panel(p).panelNumber);
    }
    // Counts run up to the highest number in use, gaps included: panels on outputs 0 and 3 alone
    // make 4 outputs, and the rows of 1 and 2 are sent as zeros.
    outputs = highestOutput + 1;
    longestChain = highestChain + 1;
    rows = outputs * panelHeight;
    rowSize = longestChain * panelWidth * 3;
    width = panelMatrix->Width();
    height = panelMatrix->Height();
    // Computed in 64 bits so that a huge layout cannot wrap around and pass the check.
    const uint64_t needed = uint64_t(width) * height * 3;
    if (startChannel + needed > VYRD_MAX_CHANNELS) {
        refuse("ColorLight: the panels need " + std::to_string(needed) + " channels from channel " +
               std::to_string(startChannel + 1) + ", past the last channel " + std::to_string(VYRD_MAX_CHANNELS) +
               ".");
        return false;
    }
    // Gaps can make the frame far larger than the channels it shows, hence a check of its own. A
    // single 32x16 panel with output and panel number 9 needs 1536 channels, but its frame has 160
    // rows of 960 bytes, 153600 in all.
    const uint64_t frameBytes = uint64_t(rows) * rowSize;
    if (frameBytes > VYRD_MAX_CHANNELS) {
        refuse("ColorLight: " + std::to_string(outputs) + " outputs of " + std::to_string(longestChain) +
               " panels make a frame of " + std::to_string(frameBytes) + " bytes, more than the " +
               std::to_string(VYRD_MAX_CHANNELS) + " channels there are.");
        return false;
    }
    // The layout decides the channel count; the one given to the constructor is replaced.
    channelCount = static_cast<unsigned int>(needed);
    rowData.assign(frameBytes, 0);
    matrix = BuildSubMatrices(config, static_cast<int>(startChannel), width, height);
    return true;
}

// Fills a table so that PrepData needs one lookup per colour byte instead of a pow call. Fractions
// are cut off: with gamma 2.0, entry 128 is 255 * (128 / 255)^2 = 64.25, stored as 64.
void ColorLight5a75Output::buildGammaCurve(const Json::Value& config) {
    const double gamma = ReadPanelGamma(config, 1.0f);
    for (int i = 0; i < 256; i++) {
        const double value = 255.0 * pow(i / 255.0, gamma);
        gammaCurve[i] = value > 255.0 ? 255 : value < 0.0 ? 0 : static_cast<uint8_t>(value);
    }
}

bool ColorLight5a75Output::checkLink() {
    std::string error;
    const std::optional<std::string> state = ColorLightInterface::ReadOperState(interfaceName, error);
    // A state that could not be read is an empty optional, which also differs from "up", so it
    // counts as no link. Without linkDownDisable this only warns and goes on.
    if (state != "up") {
        LogErr(Loggers::ChannelOut, "Error ColorLight: Configured interface %s does not have link %s\n",
               interfaceName.c_str(), state ? state->c_str() : error.c_str());
        WarningHolder::AddWarning("ColorLight: Configured interface " + interfaceName + " does not have link");
        if (linkDownDisable) {
            return false;
        }
    }
    const std::optional<int> speed = ColorLightInterface::ReadSpeed(interfaceName, error);
    // An unreadable speed becomes 0 and so falls under the 1000 limit as well.
    linkSpeed = speed.value_or(0);
    if (linkSpeed < 1000) {
        LogErr(Loggers::ChannelOut, "Error ColorLight: Configured interface %s is not 1000Mbps Capable: %s\n",
               interfaceName.c_str(), speed ? (std::to_string(*speed) + " Mbit/s").c_str() : error.c_str());
        WarningHolder::AddWarning("ColorLight: Configured interface " + interfaceName + " is not 1000Mbps Capable");
        if (linkDownDisable) {
            return false;
        }
    }
    return true;
}

bool ColorLight5a75Output::openSocket() {
    // Protocol 0: the socket only sends and never queues what arrives.
    fd.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        LogErr(Loggers::ChannelOut, "Error creating raw socket: %s\n", strerror(errno));
        WarningHolder::AddWarning("ColorLight: Error creating raw socket");
        return false;
    }
    // Each failure from here on resets fd, so no half-prepared socket stays behind.
    const unsigned int index = if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        LogErr(Loggers::ChannelOut, "Error getting index of %s interface: %s\n", interfaceName.c_str(),
               strerror(errno));
        WarningHolder::AddWarning("ColorLight: Error getting index of interface " + interfaceName);
        fd.reset();
        return false;
    }
    // Binding ties the socket to this interface, so later sends need no address. The protocol
    // field stays 0, which keeps the socket from receiving.
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(index);
    address.sll_halen = 6;
    memcpy(address.sll_addr, ColorLightFrames::CARD_ADDRESS, 6);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LogErr(Loggers::ChannelOut, "bind() failed: %s\n", strerror(errno));
        WarningHolder::AddWarning("ColorLight: Could not bind to interface " + interfaceName);
        fd.reset();
        return false;
    }
    return true;
}

// Turns each panel's pixel map into runs that PrepData can copy without looking at the panels
// again. The map holds three channel offsets per pixel, row by row, counted from the output's
// first channel.
void ColorLight5a75Output::buildRowMap() {
    runs.clear();
    for (int output = 0; output < outputs; output++) {
        for (int index : panelMatrix->PanelsOnOutput(output)) {
            const LEDPanel& panel = panelMatrix->Panel(index);
            // Current layouts count the chain from the other end of the row: in a chain of 4,
            // panel 0 goes to slot 3, while the legacy order puts it in slot 0.
            const int slot = legacyChainOrder ? panel.panelNumber : longestChain - 1 - panel.panelNumber;
            const std::vector<uint32_t>& map = panel.pixelMap();
            for (int k = 0; k < panelHeight; k++) {
                const uint32_t row = uint32_t(output * panelHeight + k) * rowSize + uint32_t(slot) * panelWidth * 3;
                const uint32_t* pixel = map.data() + size_t(k) * panelWidth * 3;
                for (int x = 0; x < panelWidth; x++, pixel += 3) {
                    // Runs end with the panel row, so their destination bytes are contiguous. The
                    // pixel at x = 0 always starts a run, so back() and the look at the previous
                    // pixel are valid here.
                    if (x > 0) {
                        PixelRun& run = runs.back();
                        const int64_t step = int64_t(pixel[0]) - (pixel[-3]);
                        // The three colours must move by the same distance, as a run has one step
                        // for all. The unsigned differences may wrap when a row runs backwards,
                        // but they still compare equal.
                        const bool inLine = pixel[1] - pixel[-2] == pixel[0] - pixel[-3] &&
                                            pixel[2] - pixel[-1] == pixel[0] - pixel[-3];
                        // A run of one pixel has no step yet and takes that of its second. Red
                        // channels 0, 3, 6, 96 give a run of 3 pixels with step 3; the jump of 90
                        // then starts a new run.
                        if (inLine && (run.pixels == 1 || step == run.step)) {
                            run.step = static_cast<int32_t>(step);
                            run.pixels++;
                            continue;
                        }
                    }
                    runs.push_back({row + uint32_t(x) * 3, startChannel + pixel[0], startChannel + pixel[1],
                                    startChannel + pixel[2], 0, 1});
                }
            }
        }
    }
}

// Prepares the messages once, so that a frame only has to change the bytes of rowData they point
// to. Brightness is added ahead of the rows.
void ColorLight5a75Output::buildSendLists(uint8_t brightnessLevel) {
    const int copies = firmwareVersion >= DOUBLE_FRAME_FIRMWARE ? 2 : 1;
    brightnessFrame = ColorLightFrames::Brightness(brightnessLevel);
    displayFrame = ColorLightFrames::Display(brightnessLevel);
    constexpr size_t BRIGHTNESS_HEAD = 13;
    for (int c = 0; c < copies; c++) {
        rowMessages.add(brightnessFrame.data(), BRIGHTNESS_HEAD, brightnessFrame.data() + BRIGHTNESS_HEAD,
                        brightnessFrame.size() - BRIGHTNESS_HEAD);
        displayMessages.add(displayFrame.data(), displayFrame.size());
    }
    rowHeaders.clear();
    for (int r = 0; r < rows; r++) {
        // A row longer than PIECE_BYTES is split, and each header names its first pixel and pixel
        // count. A row of PIECE_BYTES + 300 bytes gets a second header for 100 pixels starting at
        // PIECE_BYTES / 3.
        for (int offset = 0; offset < rowSize; offset += ColorLightFrames::PIECE_BYTES) {
            const int bytes = std::min(ColorLightFrames::PIECE_BYTES, rowSize - offset);
            rowHeaders.push_back(ColorLightFrames::Row(r, offset / 3, bytes / 3));
        }
    }
    // The headers are in place now; the list points into them.
    size_t header = 0;
    // Must cut the rows exactly as the loop above does, because header counts through rowHeaders
    // in step with the pieces.
    for (int r = 0; r < rows; r++) {
        for (int offset = 0; offset < rowSize; offset += ColorLightFrames::PIECE_BYTES, header++) {
            const int bytes = std::min(ColorLightFrames::PIECE_BYTES, rowSize - offset);
            rowMessages.add(rowHeaders[header].data(), rowHeaders[header].size(),
                            rowData.data() + size_t(r) * rowSize + offset, bytes);
        }
    }
}

int ColorLight5a75Output::Close() {
    LogDebug(Loggers::ChannelOut, "ColorLight5a75Output::Close()\n");
    return ChannelOutput::Close();
}

// Rewrites rowData in place and then sends the list that points into it. Run channels already
// include startChannel, so channelData has to be the whole channel buffer.
void ColorLight5a75Output::PrepData(unsigned char* channelData) {
    // Sub-matrices are drawn into the channel buffer, so this has to happen before the runs read
    // it.
    matrix->OverlaySubMatrices(channelData);
    for (const PixelRun& run : runs) {
        uint8_t* out = rowData.data() + run.destination;
        int64_t offset = 0;
        for (uint32_t p = 0; p < run.pixels; p++, out += 3, offset += run.step) {
            out[0] = gammaCurve[channelData[run.red + offset]];
            out[1] = gammaCurve[channelData[run.green + offset]];
            out[2] = gammaCurve[channelData[run.blue + offset]];
        }
    }
    sender.send(fd.get(), rowMessages);
}

// Sends only the display frame; the pixels went out in an earlier PrepData, and channelData is
// merely logged.
int ColorLight5a75Output::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "ColorLight5a75Output::SendData(%p)\n", channelData);
    sender.send(fd.get(), displayMessages);
    return static_cast<int>(channelCount);
}

// The second value is the last channel itself, not one past it: 1536 channels from 0 are reported
// as 0 and 1535.
void ColorLight5a75Output::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    callback(static_cast<int>(startChannel), static_cast<int>(startChannel + channelCount - 1));
}

void ColorLight5a75Output::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle,
                                           int testType, const Json::Value& config) {
    // The pattern is drawn with offsets that start at the panels' first channel, so the buffer
    // pointer is moved there first.
    panelMatrix->drawTestPattern(channelData + startChannel, cycleNum, testType, outputs);
}

void ColorLight5a75Output::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "ColorLight5a75Output::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    Width          : %d\n", width);
    LogDebug(Loggers::ChannelOut, "    Height         : %d\n", height);
    LogDebug(Loggers::ChannelOut, "    Rows           : %d\n", rows);
    LogDebug(Loggers::ChannelOut, "    Row Size       : %d\n", rowSize);
    LogDebug(Loggers::ChannelOut, "    m_fd           : %d\n", fd.get());
    LogDebug(Loggers::ChannelOut, "    Outputs        : %d\n", outputs);
    LogDebug(Loggers::ChannelOut, "    Longest Chain  : %d\n", longestChain);
    LogDebug(Loggers::ChannelOut, "    Inverted Data  : %d\n", invertedData);
    LogDebug(Loggers::ChannelOut, "    Interface      : %s\n", interfaceName.c_str());
    ChannelOutput::DumpConfig();
}

// C linkage keeps the symbol name unmangled, so it can be looked up by this name in the loaded
// library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<ColorLight5a75Output>("ColorLight5a75");
}
