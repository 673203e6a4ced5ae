/*
 * Works out the bytes one port should send by appending to a single vector from front to back.
 * `portBytes` picks the signals and the number of receivers, and `appendSegments` passes each
 * receiver's segments to `appendSegment`, which writes null nodes, pixels and end nulls. The
 * vector's length shows whether a receiver sent anything, which decides on placeholders and on
 * dropping a tail. Inversion comes last, over the finished bytes.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"

// What a pixel-string port sends for one frame, worked out byte by byte from
// its configuration rather than through a channel map: for each output node
// it finds the logical node (undoing reverse, then zig-zag), its group and
// the buffer channel of each colour letter. It knows valid configurations
// only. `channels` is the whole channel buffer; channels from 0x800000 on
// read 0.
class ReferenceStringMapper {
public:
    // Keeps only the pointer, so the buffer must outlive the mapper and hold at least
    // `channelLimit` bytes. Its contents are read anew at each `portBytes` call.
    ReferenceStringMapper(const uint8_t* channels, uint32_t channelLimit) : channels(channels), limit(channelLimit) {}

    std::vector<uint8_t> portBytes(const Json::Value& port, bool smartReceiversSupported, bool inverted) const {
        static const char* const LABELS[] = {"virtualStrings",  "virtualStringsB", "virtualStringsC",
                                             "virtualStringsD", "virtualStringsE", "virtualStringsF"};
        const int differential = smartReceiversSupported ? jsonInt(port, "differentialType", 0) : 0;
        const int type = differential == 0 ? 0 : differential <= 3 ? 1 : differential <= 9 ? 2 : 3;
        // For example, 2 gives type 1 with two receivers, 5 gives type 2 with two, and 15 gives
        // type 3 with six, as many as LABELS holds.
        const int receivers = type == 0 ? 1 : type == 1 ? differential : type == 2 ? differential - 3 : differential - 9;

        std::vector<uint8_t> out;
        if (type == 1) {
            signal(out, 0, 18, 18);
        }
        bool anyPixels = appendSegments(out, port[LABELS[0]]);
        // An empty first receiver still takes three zero bytes here, so that the next signal does
        // not follow directly.
        if (!anyPixels && type != 3 && type != 0) {
            out.insert(out.end(), 3, 0);
        }
        for (int j = 1; j < receivers; j++) {
            // Taken before the signal, so that an empty last receiver loses its signal too.
            const size_t mark = out.size();
            if (type == 1) {
                signal(out, 18, 18 * (j + 1), 18);
            } else if (type == 2) {
                signal(out, 10, 0, 0);
            }
            if (appendSegments(out, port[LABELS[j]])) {
                anyPixels = true;
            } else if (j == receivers - 1) {
                out.resize(mark);
            } else {
                out.insert(out.end(), 3, 0);
            }
        }
        // Signals and placeholders alone are not worth sending. This comes before the inversion,
        // so an idle port stays empty.
        if (!anyPixels) {
            out.clear();
        }
        if (inverted) {
            for (uint8_t& byte : out) {
                byte = uint8_t(~byte);
            }
        }
        return out;
    }

private:
    static void signal(std::vector<uint8_t>& out, int gap, int on, int gapAfter) {
        out.insert(out.end(), gap, 0x00);
        out.insert(out.end(), on, 0xFF);
        out.insert(out.end(), gapAfter, 0x00);
    }

    // True when the segments sent any byte.
    bool appendSegments(std::vector<uint8_t>& out, const Json::Value& segments) const {
        const size_t before = out.size();
        for (const Json::Value& segment : segments) {
            appendSegment(out, segment);
        }
        return out.size() > before;
    }

    void appendSegment(std::vector<uint8_t>& out, const Json::Value& s) const {
        const int pixels = jsonInt(s, "pixelCount", 0);
        // Returns before the null nodes: a segment without pixels sends none of them either.
        if (pixels == 0) {
            return;
        }
        std::string order = jsonString(s, "colorOrder", "");
        // The buffer offset of each letter a node sends, in wire order.
        std::vector<int> offsets;
        if (order.size() == 1) {
            offsets = {0};
        } else {
            // "WGRB" gives the offsets 0, 2, 1, 3 and "GRBW" gives 1, 0, 2, 3: white sits in the
            // buffer where it is sent, while the colours are always stored as RGB.
            const bool whiteFirst = order.size() == 4 && order[0] == 'W';
            std::string colours = order.size() == 4 ? (whiteFirst ? order.substr(1) : order.substr(0, 3)) : order;
            if (colours.size() != 3 || !std::is_permutation(colours.begin(), colours.end(), std::string("RGB").begin())) {
                colours = "RGB";
            }
            if (whiteFirst) {
                offsets.push_back(0);
            }
            for (char letter : colours) {
                offsets.push_back((whiteFirst ? 1 : 0) + int(std::string("RGB").find(letter)));
            }
            if (order.size() == 4 && !whiteFirst) {
                offsets.push_back(3);
            }
        }
        const int nodeChannels = int(offsets.size());
        int brightness = jsonInt(s, "brightness", 0);
        if (brightness < 0 || brightness > 100) {
            brightness = 100;
        }
        // Text that is no number parses as 0 and so becomes 0.01. As gamma stays above 0,
        // `level(0)` is 0.
        const float gamma = std::clamp(float(strtod(jsonString(s, "gamma", "").c_str(), nullptr)), 0.01f, 50.0f);
        auto level = [&](uint8_t value) {
            // At gamma 1 and brightness 50, 128 becomes 128 / 255 * 127.5 = 64.
            const float y = float(std::pow(double(float(value) / 255.0f), double(gamma)) * double(float(brightness) * 2.55f));
            return uint8_t(y > 255.0f ? 255 : std::lround(y));
        };

        const int start = jsonInt(s, "startChannel", 0);
        const int group = jsonInt(s, "groupCount", 0);
        const bool reverse = jsonInt(s, "reverse", 0) == 1 && pixels > 1;
        const int zigZag = jsonInt(s, "zigZag", 0);
        out.insert(out.end(), size_t(jsonInt(s, "nullNodes", 0) * nodeChannels), level(0));
        for (int p = 0; p < pixels; p++) {
            int node = reverse ? pixels - 1 - p : p;
            if (zigZag > 1 && zigZag < pixels) {
                const int window = node / zigZag;
                // An odd window is mirrored only when complete. With zigZag 4 and 10 pixels, node
                // 5 becomes 4 + (3 - 1) = 6; with 6 pixels it stays 5.
                if (window % 2 == 1 && (window + 1) * zigZag <= pixels) {
                    node = window * zigZag + (zigZag - 1 - node % zigZag);
                }
            }
            if (group > 1) {
                // Grouping comes after the zig-zag, as that works on single nodes. With groups of
                // 3, nodes 3 to 5 all read group 1.
                node /= group;
            }
            for (int offset : offsets) {
                // Summed in 64 bits, so a large start cannot overflow before the limit check.
                const int64_t channel = int64_t(start) + int64_t(node) * nodeChannels + offset;
                out.push_back(level(channel < limit ? channels[channel] : 0));
            }
        }
        out.insert(out.end(), size_t(jsonInt(s, "endNulls", 0) * nodeChannels), level(0));
    }

    const uint8_t* channels;
    uint32_t limit;
};
