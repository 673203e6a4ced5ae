/*
 * Turns a JSON description of a channel test pattern into a checked object, paints it into a
 * channel buffer, and writes it back as JSON. fromJson does the checking, and the drawing code
 * relies on it: it tests neither the channel ranges against the buffer nor the chase size and
 * colour list for zero. Channel numbers are 1-based in text and 0-based in memory, converted on
 * the way in and out. Drawing keeps no state between calls, so the caller's step number alone
 * decides how far the pattern has moved. Output-specific patterns name output types instead of
 * channels and leave the buffer untouched.
 */
#include "ChannelTestPattern.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "channeloutput/ChannelLimits.h"

namespace {

// The modes fromJson accepts, in the order in which modeNames and the error message for an unknown
// mode list them.
constexpr ChannelTestPattern::Mode MODES[] = {
    ChannelTestPattern::Mode::Chase,      ChannelTestPattern::Mode::RGBChase,
    ChannelTestPattern::Mode::RGBCycle,   ChannelTestPattern::Mode::SolidColor,
    ChannelTestPattern::Mode::OutputSpecific,
};
// One hour.
constexpr int MAX_CYCLE_MS = 3600 * 1000;
constexpr int MAX_CHASE_SIZE = 65536;
// Three colours of six digits run together: FF0000, 00FF00 and 0000FF.
constexpr const char* RED_GREEN_BLUE = "FF000000FF000000FF";

// The whole text must be one decimal number: from_chars takes no sign or leading space, reports
// overflow as a failure, and must stop at the very end, so "12a" is refused.
bool parseUnsigned(const std::string& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    return failure == std::errc() && stop == end && !text.empty();
}

// "1-512,1025" as 0-based ranges; every channel from 1 to the channel limit.
bool parseChannelSet(const std::string& text, std::vector<ChannelTestPattern::Range>& ranges, std::string& error) {
    for (const std::string& piece : split(text, ',')) {
        std::string range = TrimWhiteSpace(piece);
        // Without a dash both ends come from the same text, so "1025" is the range 1025 to 1025.
        // Only the first dash splits: "1-2-3" leaves "2-3" as the last channel, which fails to
        // parse.
        size_t dash = range.find('-');
        const std::string firstText = dash == std::string::npos ? range : range.substr(0, dash);
        const std::string lastText = dash == std::string::npos ? range : range.substr(dash + 1);
        uint32_t first = 0;
        uint32_t last = 0;
        bool valid = parseUnsigned(TrimWhiteSpace(firstText), first) && parseUnsigned(TrimWhiteSpace(lastText), last);
        // The upper limit is what keeps draw's writes within the channel limit. It also means the
        // count below cannot overflow.
        if (!valid || first < 1 || last < first || last > VYRD_MAX_CHANNELS) {
            error = "\"channelSet\" needs ranges of channels from 1 to " + std::to_string(VYRD_MAX_CHANNELS) +
                    " such as 1-512,1025; \"" + range + "\" is not one";
            return false;
        }
        // "1-512" is stored as start 0, count 512, and "1025" as start 1024, count 1. Overlapping
        // or repeated ranges are kept as given.
        ranges.emplace_back(first - 1, last - first + 1);
    }
    if (ranges.empty()) {
        error = "\"channelSet\" names no channels";
        return false;
    }
    return true;
}

// A single channel is written as a range too: start 1024, count 1 becomes "1025-1025", which
// parseChannelSet reads back to the same pair.
std::string channelSetText(const std::vector<ChannelTestPattern::Range>& ranges) {
    std::string text;
    for (const auto& [first, count] : ranges) {
        text += (text.empty() ? "" : ",") + std::to_string(first + 1) + "-" + std::to_string(first + count);
    }
    return text;
}

// Colours as RRGGBB hex, one after another.
bool parseColors(const std::string& key, const std::string& text, std::vector<ChannelTestPattern::Color>& colors,
                 std::string& error) {
    // Refusing empty text guarantees at least one colour, which drawPixels needs because it
    // divides by the number of colours.
    if (text.empty() || text.size() % 6 != 0) {
        error = "\"" + key + "\" needs colours of six hex digits each (RRGGBB), not \"" + text + "\"";
        return false;
    }
    for (size_t at = 0; at < text.size(); at += 6) {
        ChannelTestPattern::Color color{};
        for (size_t c = 0; c < 3; c++) {
            const char* digits = text.data() + at + 2 * c;
            auto [stop, failure] = std::from_chars(digits, digits + 2, color[c], 16);
            // Both digits must be consumed: "F " would otherwise pass as the value 15, since
            // from_chars stops quietly at the space.
            if (failure != std::errc() || stop != digits + 2) {
                error = "\"" + key + "\" holds \"" + text.substr(at, 6) + "\", which is not a RRGGBB hex colour";
                return false;
            }
        }
        colors.push_back(color);
    }
    return true;
}

std::string colorsText(const std::vector<ChannelTestPattern::Color>& colors) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (const ChannelTestPattern::Color& color : colors) {
        for (uint8_t value : color) {
            text += HEX[value >> 4];
            text += HEX[value & 0x0F];
        }
    }
    return text;
}

// An empty set stands for every output. It results from a missing or null list, an empty array, or
// "--ALL--" anywhere in the list, even beside other names.
bool readOutputTypes(const Json::Value& json, std::set<std::string>& types, std::string& error) {
    const Json::Value& list = json["outputTypes"];
    if (list.isNull()) {
        return true;
    }
    if (!list.isArray()) {
        error = "\"outputTypes\" must be an array of output type names";
        return false;
    }
    for (const Json::Value& type : list) {
        if (!type.isString()) {
            error = "\"outputTypes\" must be an array of output type names";
            return false;
        }
        types.insert(type.asString());
    }
    // "--ALL--" is how command arguments ask for every output.
    if (types.count("--ALL--")) {
        types.clear();
    }
    return true;
}

} // namespace

const char* ChannelTestPattern::modeName(Mode mode) {
    switch (mode) {
    case Mode::Chase:
        return "Chase";
    case Mode::RGBChase:
        return "RGB Chase";
    case Mode::RGBCycle:
        return "RGB Cycle";
    case Mode::SolidColor:
        return "Solid Color";
    case Mode::OutputSpecific:
        return "Output Specific";
    }
    return "";
}

std::vector<std::string> ChannelTestPattern::modeNames() {
    std::vector<std::string> names;
    for (Mode mode : MODES) {
        names.emplace_back(modeName(mode));
    }
    return names;
}

std::optional<ChannelTestPattern> ChannelTestPattern::fromJson(const Json::Value& json,
                                                               const std::string& defaultChannelSet,
                                                               std::string& error) {
    if (!json.isObject()) {
        error = "A test pattern must be a JSON object";
        return std::nullopt;
    }
    ChannelTestPattern pattern;
    try {
        const std::string mode = jsonString(json, "mode", "");
        const Mode* known = std::find_if(std::begin(MODES), std::end(MODES),
                                         [&mode](Mode candidate) { return mode == modeName(candidate); });
        if (known == std::end(MODES)) {
            std::string names;
            for (const std::string& name : modeNames()) {
                names += (names.empty() ? "" : ", ") + name;
            }
            error = "\"mode\" must be one of " + names + "; not \"" + mode + "\"";
            return std::nullopt;
        }
        pattern.mode_ = *known;
        pattern.cycleMS_ = jsonInt(json, "cycleMS", 1000);
        if (pattern.cycleMS_ < 1 || pattern.cycleMS_ > MAX_CYCLE_MS) {
            error = "\"cycleMS\" must lie from 1 to " + std::to_string(MAX_CYCLE_MS);
            return std::nullopt;
        }
        // Only the settings of the chosen mode are read, so a malformed colour in a chase pattern
        // goes unnoticed. The output-specific case returns from here, before any channel set is
        // required.
        switch (pattern.mode_) {
        case Mode::OutputSpecific:
            pattern.testType_ = jsonInt(json, "testType", 1);
            return readOutputTypes(json, pattern.outputTypes_, error) ? std::optional(pattern) : std::nullopt;
        case Mode::Chase:
            pattern.chaseSize_ = jsonInt(json, "chaseSize", 3);
            if (pattern.chaseSize_ < 1 || pattern.chaseSize_ > MAX_CHASE_SIZE) {
                error = "\"chaseSize\" must lie from 1 to " + std::to_string(MAX_CHASE_SIZE);
                return std::nullopt;
            }
            break;
        case Mode::RGBChase:
        case Mode::RGBCycle:
            if (!parseColors("colorPattern", jsonString(json, "colorPattern", RED_GREEN_BLUE), pattern.colors_,
                             error)) {
                return std::nullopt;
            }
            break;
        case Mode::SolidColor:
            if (!parseColors("color", jsonString(json, "color", "FFFFFF"), pattern.colors_, error)) {
                return std::nullopt;
            }
            if (pattern.colors_.size() != 1) {
                error = "\"color\" holds one RRGGBB colour";
                return std::nullopt;
            }
            break;
        }
        const std::string channelSet = jsonString(json, "channelSet", "");
        // The default set goes through the same parser, so a bad default is reported like a bad
        // "channelSet".
        if (!parseChannelSet(channelSet.empty() ? defaultChannelSet : channelSet, pattern.channels_, error)) {
            return std::nullopt;
        }
    } catch (const JsonTypeError& e) {
        // A value of the wrong JSON type surfaces as this exception from the readers above and
        // becomes an ordinary error message.
        error = e.what();
        return std::nullopt;
    }
    return pattern;
}

// Writes the keys fromJson reads for the same mode, so the result can be parsed again. Text is
// normalised on the way: colours come out in upper case and an omitted channel set appears as the
// default that was used.
Json::Value ChannelTestPattern::toJson() const {
    Json::Value json(Json::objectValue);
    json["mode"] = modeName(mode_);
    json["cycleMS"] = cycleMS_;
    if (mode_ == Mode::OutputSpecific) {
        json["outputTypes"] = Json::Value(Json::arrayValue);
        for (const std::string& type : outputTypes_) {
            json["outputTypes"].append(type);
        }
        json["testType"] = testType_;
        return json;
    }
    json["channelSet"] = channelSetText(channels_);
    if (mode_ == Mode::Chase) {
        json["chaseSize"] = chaseSize_;
    } else {
        json[mode_ == Mode::SolidColor ? "color" : "colorPattern"] = colorsText(colors_);
    }
    return json;
}

void ChannelTestPattern::draw(uint8_t* channels, uint64_t step) const {
    switch (mode_) {
    case Mode::OutputSpecific:
        return;
    case Mode::Chase:
        for (const auto& [first, count] : channels_) {
            // Clearing first removes the channels lit by the previous step. Where ranges overlap,
            // a later one also wipes what an earlier one lit.
            memset(channels + first, 0, count);
            // Each range starts its own count. With a chase size of 3, step 4 gives offset 1 and
            // lights channels 1, 4, 7 and so on of the range; a range shorter than the offset
            // stays dark.
            for (uint64_t k = step % uint64_t(chaseSize_); k < count; k += chaseSize_) {
                channels[first + k] = 0xFF;
            }
        }
        return;
    case Mode::RGBChase:
    case Mode::RGBCycle:
    case Mode::SolidColor:
        drawPixels(channels, step);
        return;
    }
}

// Pixels are groups of three channels counted from the start of each range. A count that is no
// multiple of three ends in a partial pixel: with 4 channels, the last gets the first component of
// pixel 1.
void ChannelTestPattern::drawPixels(uint8_t* channels, uint64_t step) const {
    const uint64_t n = colors_.size();
    const uint64_t shift = step % n;
    for (const auto& [first, count] : channels_) {
        for (uint32_t k = 0; k < count; k++) {
            const uint64_t pixel = k / 3;
            // In a chase the colours move up one pixel per step: with three colours at step 1,
            // pixel 0 takes (0 + 3 - 1) % 3 = 2 and pixel 1 takes colour 0. Adding n before
            // subtracting keeps the unsigned value from wrapping below zero. The other modes give
            // all pixels the same colour, and a solid colour has n = 1, so its index stays 0.
            const uint64_t index = mode_ == Mode::RGBChase ? (pixel % n + n - shift) % n : shift;
            channels[first + k] = colors_[index][k % 3];
        }
    }
}
