#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The raw Ethernet frames that ColorLight receiver cards take and send
// (docs/led-panels.md). Every frame goes to 11:22:33:44:55:66 from
// 22:22:33:44:55:66; the byte after the addresses tells the cards what it is.
namespace ColorLightFrames {

// The cards' own address, which frames go to.
constexpr uint8_t CARD_ADDRESS[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr size_t ADDRESSES = 12;
constexpr size_t BRIGHTNESS_SIZE = 77;
constexpr size_t DISPLAY_SIZE = 112;
constexpr size_t DETECT_SIZE = 284;
constexpr size_t ROW_HEADER_SIZE = 21;
// A row goes out in pieces of at most this many pixels, so that a frame
// stays within the Ethernet payload.
constexpr int PIECE_PIXELS = 497;
constexpr int PIECE_BYTES = PIECE_PIXELS * 3;
// Detect replies come in with this EtherType (their bytes 12 and 13).
constexpr uint16_t REPLY_ETHERTYPE = 0x0805;
// Bytes of a reply that are read; a reply is longer than 1000.
constexpr size_t REPLY_READ = 256;

using BrightnessFrame = std::array<uint8_t, BRIGHTNESS_SIZE>;
using DisplayFrame = std::array<uint8_t, DISPLAY_SIZE>;
using DetectFrame = std::array<uint8_t, DETECT_SIZE>;
using RowHeader = std::array<uint8_t, ROW_HEADER_SIZE>;

// The cards' brightness, 0 ... 255, in the brightness and display frames.
BrightnessFrame Brightness(uint8_t level);
// Makes the cards show the rows they received.
DisplayFrame Display(uint8_t level);
// Asks receiver `index` (0 ... 31) to reply.
DetectFrame Detect(uint8_t index);
// Heads the pixels of row `row` from pixel `firstPixel` on; `pixelCount` is
// at most PIECE_PIXELS.
RowHeader Row(int row, int firstPixel, int pixelCount);

// A receiver card as its detect reply describes it.
struct Receiver {
    int number = 0;
    int firmwareMajor = 0;
    int firmwareMinor = 0;
    int width = 0;
    int height = 0;
    uint32_t uptimeMs = 0;
    uint32_t packets = 0;
};

// The card that sent `frame`, when it is a detect reply: `length` bytes long
// on the wire, of which `received` are in `frame`.
std::optional<Receiver> ParseDetectReply(const uint8_t* frame, size_t received, size_t length);

} // namespace ColorLightFrames
