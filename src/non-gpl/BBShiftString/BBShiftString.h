#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ShiftStringFrames.h"
#include "channeloutput/BBBPru.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PixelString.h"
#include "non-gpl/TavrinV5Support/TavrinV5Support.h"

// Up to 64 pixel strings per PRU through shift registers: each of a PRU's 8
// data pins feeds a chain of 8 outputs. Prebuilt programs on PRU 1 (and
// PRU 0) take each frame bit-transposed from DDR memory, with a command
// packet for V5 smart receivers in front when one is due
// (docs/shift-strings.md).
class BBShiftStringOutput : public ChannelOutput {
public:
    // A packet in DDR memory, in the frame format with 57 rows.
    struct PacketRef {
        enum Type { DYNAMIC = 0, ONE_PACKET = 1, TWO_PACKETS = 2 };
        int type = DYNAMIC;
        uint8_t* data = nullptr;
        bool expectReply = false;
    };
    static constexpr int RING_SIZE = 102;
    // Start-up packets go out once from position 0; the ring then cycles
    // from here.
    static constexpr int RING_CYCLE_START = 6;

    // One PRU's strings and buffers.
    struct FrameData {
        FrameData();

        std::array<std::array<int, ShiftStringFrames::INDEXES>, ShiftStringFrames::PINS> slots;
        std::unique_ptr<BBBPru> pru;
        uint8_t* controlBlock = nullptr;
        std::vector<uint8_t> interleaved;
        std::vector<uint8_t> flipped;
        uint8_t* nextBuffer = nullptr;
        uint8_t* otherBuffer = nullptr;
        uint32_t ddrBufferSize = 0;
        int configuredLength = 0;
        int frameLength = 0;
        std::array<PacketRef*, RING_SIZE> ring{};
        std::vector<std::unique_ptr<PacketRef>> fixedPackets;
        std::array<PacketRef, 2> dynamicPackets;
        PacketRef* dynamicPacket = &dynamicPackets[0];
        int ringPosition = 0;
    };

    BBShiftStringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBShiftStringOutput() override;

    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void StartingOutput() override;
    void StoppingOutput() override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle, int testType,
                         const Json::Value& config) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

private:
    bool readStrings(const Json::Value& config, const Json::Value& pins);
    void assignSlots(const Json::Value& pins, bool anyV5);
    bool openPrus();
    bool carveDdr(bool anyV5);
    bool startPrus();
    void stopPrus(bool wait);
    bool createOutputLengths(FrameData& frame);
    void setupTavrinV5Support(const Json::Value& pins);
    // The config, number and set-fuses packets of every chain, encoded into
    // the packet area and placed in both rings, and the dynamic packets' room.
    void placeStartupPackets();
    void encodeTavrinV5Packet(const TavrinV5Packets& packets, uint8_t* pru0Data, uint8_t* pru1Data);
    void prepData(FrameData& frame, unsigned char* channelData);
    void sendData(FrameData& frame);
    void startFrame(FrameData& frame);
    uint32_t physicalAddress(const uint8_t* address) const;
    // The loader object whose mapping of the DDR memory the buffers lie in.
    const BBBPru& ddrOwner() const;

    std::string subType;
    std::array<FrameData, 2> pruData;
    std::vector<std::unique_ptr<PixelString>> strings;
    int testCycle = -1;
    int testType = 0;
    float testPercent = 0.0f;
    // After the strings, so that it goes first: its chains point at them.
    std::unique_ptr<TavrinV5Support> tavrinV5;
    uint8_t* packetArea = nullptr;
};
