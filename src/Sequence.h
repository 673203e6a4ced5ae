#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t VYRD_MAX_CHANNELS = 0x800000;
// Spare bytes after the last channel: channel maps point unused output bytes
// at VYRD_MAX_CHANNELS (always 0) and always-on bytes at VYRD_ALWAYS_ON.
constexpr uint32_t VYRD_SPARE_BYTES = 8;
constexpr uint32_t VYRD_ALWAYS_ON = VYRD_MAX_CHANNELS + 4;

// The sequence engine: owns the channel buffer in which every output frame
// is assembled.
class Sequence {
public:
    Sequence();
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    bool IsSequenceRunning() const;
    // Blanks every output now.
    void SendBlankingData();
    bool hasBridgeData() const;

    // Read by other threads without a lock.
    int seqMSDuration = 0;
    int seqMSElapsed = 0;
    int seqMSRemaining = 0;
    std::string seqFilename;
    int seqStepTime = 50;
    float seqRefreshRate = 20.0f;
    uint8_t* seqData = nullptr;
    bool dataProcessed = false;

private:
    size_t mappedLength = 0;
};

// The engine of the daemon; created and deleted by main, null otherwise.
extern Sequence* sequence;
