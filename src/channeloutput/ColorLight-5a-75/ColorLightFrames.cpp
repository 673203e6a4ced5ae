/*
 * Builds each outgoing frame in a zero-filled array of fixed size, so any byte a builder does not
 * write goes out as 0. Numbers wider than a byte are written, and read back from replies, high
 * byte first. Nothing here touches a socket: callers send the arrays and hand received bytes to
 * the parser.
 */
#include "channeloutput/ColorLight-5a-75/ColorLightFrames.h"

#include <cstring>

namespace ColorLightFrames {

namespace {

constexpr uint8_t HOST_ADDRESS[6] = {0x22, 0x22, 0x33, 0x44, 0x55, 0x66};

void SetHostMACs(uint8_t* frame) {
    memcpy(frame, CARD_ADDRESS, 6);
    memcpy(frame + 6, HOST_ADDRESS, 6);
}

uint32_t BigEndian32(const uint8_t* bytes) {
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24, would
    // overflow a signed int.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

} // namespace

BrightnessFrame Brightness(uint8_t level) {
    BrightnessFrame frame{};
    SetHostMACs(frame.data());
    frame[12] = 0x0A;
    frame[13] = level;
    frame[14] = level;
    frame[15] = level;
    frame[16] = 0xFF;
    return frame;
}

DisplayFrame Display(uint8_t level) {
    DisplayFrame frame{};
    SetHostMACs(frame.data());
    frame[12] = 0x01;
    frame[13] = 0x07;
    frame[35] = level;
    frame[36] = 0x05;
    frame[38] = level;
    frame[39] = level;
    frame[40] = level;
    return frame;
}

DetectFrame Detect(uint8_t index) {
    DetectFrame frame{};
    SetHostMACs(frame.data());
    frame[12] = 0x07;
    frame[16] = index;
    return frame;
}

RowHeader Row(int row, int firstPixel, int pixelCount) {
    RowHeader header{};
    SetHostMACs(header.data());
    header[12] = 0x55;
    // Row 300 becomes 0x01 0x2C here; bits above the low 16 are dropped.
    header[13] = static_cast<uint8_t>(row >> 8);
    header[14] = static_cast<uint8_t>(row);
    header[15] = static_cast<uint8_t>(firstPixel >> 8);
    header[16] = static_cast<uint8_t>(firstPixel);
    header[17] = static_cast<uint8_t>(pixelCount >> 8);
    header[18] = static_cast<uint8_t>(pixelCount);
    header[19] = 0x08;
    header[20] = 0x88;
    return header;
}

std::optional<Receiver> ParseDetectReply(const uint8_t* frame, size_t received, size_t length) {
    constexpr size_t LAST_FIELD = 98;
    // Index 98 is the highest one read, so 99 received bytes are enough. The source address test
    // turns away frames the host itself sent, which carry HOST_ADDRESS there.
    if (length <= 1000 || received <= LAST_FIELD || memcmp(frame + 6, CARD_ADDRESS, 6) != 0 || frame[12] != 0x08) {
        return std::nullopt;
    }
    Receiver card;
    card.firmwareMajor = frame[15];
    card.firmwareMinor = frame[16];
    card.width = frame[34] << 8 | frame[35];
    card.height = frame[36] << 8 | frame[37];
    card.packets = BigEndian32(frame + 51);
    card.uptimeMs = BigEndian32(frame + 59);
    card.number = frame[LAST_FIELD];
    return card;
}

} // namespace ColorLightFrames
