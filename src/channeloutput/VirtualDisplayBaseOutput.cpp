/*
 * Turns a text layout into the list of lights that a derived output draws, and reports which
 * channels those lights use. Init must come first, because it stores the layout file's name that
 * InitializePixelMap then opens. Each line is parsed on its own, so a bad one costs a single light
 * and a warning, while a bad file name or a missing file fails the whole setup. The resulting
 * offsets count from the output's start channel, so users of the list add that start back or pass
 * data that begins there.
 */
#include "channeloutput/VirtualDisplayBaseOutput.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "channeloutput/ChannelLimits.h"

namespace {

constexpr int FIELDS = 6;
constexpr int FIXED_COLOUR = 11;

// The whole trimmed field must be one decimal number that fits an int: "12a" stops short of the
// end and fails, as do an empty field and an overflow. `value` may already be changed when this
// returns false, as "12a" leaves 12 in it.
bool ParseInt(const std::string& field, int& value) {
    const std::string text = TrimWhiteSpace(field);
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && !text.empty();
}

bool ParseColour(const std::string& field, uint8_t& r, uint8_t& g, uint8_t& b) {
    const std::string text = TrimWhiteSpace(field);
    unsigned int rgb = 0;
    if (text.size() != 7 || text[0] != '#') {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data() + 1, end, rgb, 16);
    if (error != std::errc() || at != end) {
        return false;
    }
    // The casts keep the low eight bits of each shift: #FF8000 gives 255, 128 and 0.
    r = static_cast<uint8_t>(rgb >> 16);
    g = static_cast<uint8_t>(rgb >> 8);
    b = static_cast<uint8_t>(rgb);
    return true;
}

// The light of one line, or the reason it is left out.
std::string ParseLight(const std::string& line, unsigned int startChannel, VirtualDisplayPixel& light) {
    const std::vector<std::string> fields = split(line, ',');
    if (fields.size() != FIELDS) {
        return "it has " + std::to_string(fields.size()) + " fields, not x,y,channel,channels,code,#RRGGBB";
    }
    int channel = 0;
    if (!ParseInt(fields[0], light.x) || !ParseInt(fields[1], light.y) || !ParseInt(fields[2], channel) ||
        !ParseInt(fields[3], light.channels) || !ParseInt(fields[4], light.colourCode)) {
        return "x, y, channel, channels and code must be whole numbers";
    }
    // The colour must be valid for every code, even those that take their colour from channel
    // data.
    if (!ParseColour(fields[5], light.r, light.g, light.b)) {
        return "the colour must be written #RRGGBB";
    }
    if (light.channels < 1 || light.channels > 4) {
        return "a light has 1 to 4 channels";
    }
    if (light.colourCode < 0 || light.colourCode > FIXED_COLOUR) {
        return "the colour code must be 0 to 11";
    }
    // Channels in the file count from 1 and startChannel from 0: with a start of 100, channel 101
    // is the first accepted and gets offset 0. The wider signed type keeps a negative channel from
    // comparing as a huge unsigned number.
    if (channel <= static_cast<int64_t>(startChannel)) {
        return "channel " + std::to_string(channel) + " is before this output's first channel " +
               std::to_string(startChannel + 1);
    }
    // Summed in 64 bits, since a channel near the int limit would overflow before it could be
    // refused.
    if (static_cast<int64_t>(channel) - 1 + light.channels > VYRD_MAX_CHANNELS) {
        return "its channels pass the last channel " + std::to_string(VYRD_MAX_CHANNELS);
    }
    light.offset = static_cast<unsigned int>(channel - 1) - startChannel;
    return "";
}

} // namespace

VirtualDisplayBaseOutput::VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {}

int VirtualDisplayBaseOutput::Init(Json::Value config) {
    try {
        width = jsonInt(config, "width", 0);
        height = jsonInt(config, "height", 0);
        layoutFile = jsonString(config, "layoutFile", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::ChannelOut, "Virtual display setting %s\n", e.what());
        return 0;
    }
    return ChannelOutput::Init(config);
}

int VirtualDisplayBaseOutput::InitializePixelMap() {
    if (!IsPlainFileName(layoutFile)) {
        LogErr(Loggers::ChannelOut,
               "The virtual display's \"layoutFile\" '%s' must be the plain name of a file in the config folder\n",
               escapeForLog(layoutFile).c_str());
        return 0;
    }
    const std::string path = getVyrMediaDir() + "/config/" + layoutFile;
    if (!FileExists(path)) {
        LogErr(Loggers::ChannelOut, "The virtual display's layout file %s does not exist\n", path.c_str());
        return 0;
    }
    std::istringstream lines(GetFileContents(path));
    std::string line;
    // A repeated call replaces the lights instead of adding to them.
    pixels.clear();
    for (int number = 1; std::getline(lines, line); number++) {
        const std::string text = TrimWhiteSpace(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        VirtualDisplayPixel light;
        const std::string fault = ParseLight(text, startChannel, light);
        if (!fault.empty()) {
            LogWarn(Loggers::ChannelOut, "%s line %d: %s; the light is left out\n", path.c_str(), number,
                    fault.c_str());
            continue;
        }
        pixels.push_back(light);
    }
    LogDebug(Loggers::ChannelOut, "%zu lights from %s\n", pixels.size(), path.c_str());
    // A layout without a single usable light still succeeds.
    return 1;
}

void VirtualDisplayBaseOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    if (pixels.empty()) {
        return;
    }
    // Lights stand in file order, so both ends need a search. With a start of 100, a light at
    // offset 6 with 3 channels and one at offset 0 with 4 give 100 to 108, both inclusive, with
    // the unused channels between them included.
    unsigned int first = pixels.front().offset;
    unsigned int last = first;
    for (const VirtualDisplayPixel& light : pixels) {
        first = std::min(first, light.offset);
        last = std::max(last, light.offset + light.channels - 1);
    }
    callback(static_cast<int>(startChannel + first), static_cast<int>(startChannel + last));
}

void VirtualDisplayBaseOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "VirtualDisplayBaseOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    width      : %d\n", width);
    LogDebug(Loggers::ChannelOut, "    height     : %d\n", height);
    LogDebug(Loggers::ChannelOut, "    pixel size : %d\n", pixelSize);
    LogDebug(Loggers::ChannelOut, "    layout     : %s\n", layoutFile.c_str());
    ChannelOutput::DumpConfig();
}
