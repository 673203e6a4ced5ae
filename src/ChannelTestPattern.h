#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One test pattern of the channel tester: what it draws over which
// channels, and how fast it moves. The pattern advances one step per cycle;
// step n is the same picture whenever it is drawn.
//
// Its JSON form, read by fromJson and written by toJson:
//   "mode"         "Chase", "RGB Chase", "RGB Cycle", "Solid Color" or
//                  "Output Specific"
//   "cycleMS"      the length of one step in ms (default 1000)
//   "channelSet"   the channels, 1-based inclusive ranges: "1-512,1025-1536"
//                  (default: every channel the outputs use)
//   "colorPattern" RGB Chase and RGB Cycle: colours as RRGGBB hex, one after
//                  another (default "FF000000FF000000FF": red, green, blue)
//   "color"        Solid Color: one RRGGBB colour (default "FFFFFF")
//   "chaseSize"    Chase: one channel in this many is on (default 3)
//   "outputTypes"  Output Specific: the output types that draw their own
//                  pattern; empty for every one (default)
//   "testType"     Output Specific: the outputs' test type (default 1)
//
// Patterns over channels count pixels of three channels from the start of
// each range. Chase: channel k of a range is 255 when (k - step) is a
// multiple of chaseSize, else 0. RGB Chase: pixel p shows colour
// (p - step) mod n, so the colours run towards the end of the range.
// RGB Cycle: every pixel shows colour step mod n. Solid Color: every pixel
// shows the colour.
class ChannelTestPattern {
public:
    enum class Mode { Chase, RGBChase, RGBCycle, SolidColor, OutputSpecific };
    using Color = std::array<uint8_t, 3>;
    // 0-based first channel and count.
    using Range = std::pair<uint32_t, uint32_t>;

    // The pattern `json` describes, or nullopt with the reason in `error`.
    // An absent "channelSet" takes `defaultChannelSet`.
    static std::optional<ChannelTestPattern> fromJson(const Json::Value& json, const std::string& defaultChannelSet,
                                                      std::string& error);
    Json::Value toJson() const;

    Mode mode() const { return mode_; }
    int cycleMS() const { return cycleMS_; }
    const std::set<std::string>& outputTypes() const { return outputTypes_; }
    int testType() const { return testType_; }

    // Draws step `step` into the channel buffer. Output Specific draws
    // nothing here: the outputs draw it.
    void draw(uint8_t* channels, uint64_t step) const;

    static const char* modeName(Mode mode);
    // Every mode's name, in the order of Mode.
    static std::vector<std::string> modeNames();

private:
    ChannelTestPattern() = default;

    void drawPixels(uint8_t* channels, uint64_t step) const;

    Mode mode_ = Mode::RGBChase;
    int cycleMS_ = 1000;
    std::vector<Range> channels_;
    std::vector<Color> colors_;
    int chaseSize_ = 3;
    std::set<std::string> outputTypes_;
    int testType_ = 1;
};
