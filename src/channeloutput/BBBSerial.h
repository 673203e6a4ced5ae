#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/BBBPru.h"
#include "channeloutput/BBBSerialProgram.h"
#include "channeloutput/ThreadedChannelOutput.h"

// DMX512 or Pixelnet on up to eight serial lanes of a cape, generated on
// header pins by a program on PRU 0 that is built for the cape's pins.
// Each frame's lanes are interleaved into one buffer in the PRUs' DDR
// memory and handed over through a command block at the start of PRU 0's
// data RAM (docs/pru.md).
class BBBSerialOutput : public ThreadedChannelOutput {
public:
    BBBSerialOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBBSerialOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void DumpConfig() override;

private:
    bool loadPinConfig(const Json::Value& config, Json::Value& pinConfig);
    bool buildProgram(const SerialProgram& program);
    bool startProgram();
    void stopProgram();
    // Waits for the program to take the frame handed over last; false when
    // it has not within a frame period or the output is closing.
    bool waitForProgram();
    void restorePins();

    SerialLanes lanes;
    std::vector<std::string> configuredPins;
    std::unique_ptr<BBBPru> pru;
    // The command block: words of PRU 0's data RAM, null while no program runs.
    uint8_t* commandBlock = nullptr;
    uint8_t* frameInPru = nullptr;
    uint32_t frameAddress = 0;
    // The frame last handed to the program and the one being filled; they
    // swap roles, so an unchanged frame is neither copied back nor again.
    std::vector<unsigned char> lastData;
    std::vector<unsigned char> curData;
    // Sending thread: the DDR region holds a frame of ours.
    bool pruHasFrame = false;
    // The sending thread's counts; read once it has ended.
    uint32_t frames = 0;
    uint32_t skippedFrames = 0;
};
