#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavrinV5Packet.h"
#include "channeloutput/BBBPru.h"

class PinCapabilities;
class PixelString;

using TavrinV5Packets = std::vector<std::array<uint8_t, TAVRIN_V5_PACKET_SIZE>>;

// The bytes of a serial line sampled five times per bit (idle high, one low
// start bit, eight data bits least significant first), read from bit
// `mask` of each sample; samples at or past `count` read as idle.
std::vector<uint8_t> decodeOversampledSerial(const uint8_t* samples, size_t count, uint8_t mask);

// Talks to the V5 smart receivers at the far end of string ports, in chains
// of four consecutive ports: picks the command packet each chain gets in a
// frame (a status query in turn, a pixel-count request, or a fuse request a
// user made), reads the receivers' answers from the listener PRU program
// and reports them to the port registry. docs/v5-receivers.md describes the
// packets and the listener's memory.
//
// Runs on the channel output thread, except the user's fuse requests, which
// arrive on whichever thread switched the port.
class TavrinV5Support {
public:
    class ReceiverChain {
    public:
        ReceiverChain(PixelString* p0, PixelString* p1, PixelString* p2, PixelString* p3, int listener, int mux);

        // The chain's port number: its first port's.
        int portNumber() const;

        bool generateConfigPacket(uint8_t* dest) const;
        // The next receiver in turn.
        bool generateQueryPacket(uint8_t* dest);
        bool generateQueryPacket(uint8_t* dest, int receiver) const;
        bool generateToggleEFusePacket(uint8_t* dest, int receiver, int port) const;
        bool generateResetEFusePacket(uint8_t* dest, int receiver, int port) const;
        bool generateNumberPackets(uint8_t* dest1, uint8_t* dest2) const;
        bool generateSetFusesPacket(uint8_t* dest, bool state) const;
        bool generateResetFusesPacket(uint8_t* dest) const;
        bool generatePixelCountPacket(uint8_t* dest) const;
        void handleQueryResponse(const Json::Value& reply) const;

        const std::array<PixelString*, 4> ports;
        const int listener;
        const int mux;
        int receiverCount = 1;
        int nextReceiver = 0;
    };

    TavrinV5Support();
    ~TavrinV5Support();
    TavrinV5Support(const TavrinV5Support&) = delete;
    TavrinV5Support& operator=(const TavrinV5Support&) = delete;

    void addListeners(const Json::Value& config);
    ReceiverChain* addReceiverChain(PixelString* p0, PixelString* p1, PixelString* p2, PixelString* p3, int listener,
                                    int mux);
    const std::vector<std::unique_ptr<ReceiverChain>>& receiverChains() const { return chains; }

    void setCurrentMux(int mux);
    int currentMuxNumber() const { return currentMux; }
    // Fills at most one packet per chain of the current mux, at the chain's
    // port number; false on frames without packets.
    bool generateDynamicPacket(TavrinV5Packets& packets, bool& expectReply);
    // Asks every receiver for its pixel count for one cycle of the muxes.
    void sendCountPixelPackets();
    void processListenerData();

private:
    struct Listener {
        std::string pin;
        uint8_t mask;
    };
    struct PendingAction {
        int port = -1;
        int receiver = -1;
        std::string command;
    };

    void selectNextMux();
    // Takes the pending action when it names a port of `chain`.
    bool takePendingAction(const ReceiverChain& chain, PendingAction& action);
    bool generateChainPacket(ReceiverChain& chain, uint8_t* dest, bool& expectReply);

    std::vector<std::unique_ptr<ReceiverChain>> chains;
    std::vector<Listener> listeners;
    std::vector<const PinCapabilities*> muxPins;
    std::unique_ptr<BBBPru> listenerPru;
    // The listener's samples of one frame, copied out of shared RAM.
    std::vector<uint8_t> samples;
    std::vector<std::map<int, std::list<ReceiverChain*>>> chainsByMux;
    std::vector<int> framesPerMux;
    int currentMux = 0;
    int muxFrameCounter = 0;
    bool countingPixels = false;

    std::mutex pendingLock;
    PendingAction pending;  // guarded by pendingLock
};
