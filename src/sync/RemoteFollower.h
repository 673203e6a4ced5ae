#pragma once

#include <cstdint>
#include <string>

#include "sync/MultiSync.h"

class Sequence;

// Remote mode: plays what the sync master plays. The master's open, start,
// stop and blanking packets open, start, stop and blank the same sequence
// here (a file missing here falls back to "fallback.vseq" by the engine's
// rule), and its position packets start the sequence at the master's frame
// when it does not run here yet and steer the output thread to that frame.
//
// Packets are taken from any sender, as nothing names the master; a new
// sender taking over is logged. A packet that names a sequence this system
// cannot play is refused: counted against its sender in the sync statistics
// and logged once per name. A master that falls silent for MASTER_LOST_MS
// while its sequence plays here is taken as lost: the sequence stops and the
// idle outputs go dark by the engine's idle rule; the master's next packet
// is followed again.
//
// Lives on the main thread: the sync receivers and the timers run there.
class RemoteFollower {
public:
    // The master sends a position with every frame it sends.
    static constexpr uint64_t MASTER_LOST_MS = 2000;

    RemoteFollower(MultiSync& sync, Sequence& engine);
    ~RemoteFollower();
    RemoteFollower(const RemoteFollower&) = delete;
    RemoteFollower& operator=(const RemoteFollower&) = delete;

    void follow(const SyncEvent& event);
    // Stops following a master last heard more than MASTER_LOST_MS before
    // `nowMs` (GetTimeMS clock); a timer calls it.
    void checkMaster(uint64_t nowMs);

private:
    void open(const SyncEvent& event);
    // False when the sequence could not be started (refused).
    bool start(const SyncEvent& event);
    void position(const SyncEvent& event);
    void stop(const SyncEvent& event);
    void noteSender(const std::string& sender);
    void refuse(const SyncEvent& event, const std::string& why);
    void stopFollowing();

    MultiSync& sync;
    Sequence& engine;
    int receiver = 0;

    std::string master;  // the address of the master followed
    uint64_t lastHeardMs = 0;
    // The master's name of the sequence the engine holds for it (opened or
    // running); the engine may hold it as "fallback.vseq".
    std::string playing;
    // A sequence that could not be played here: its position packets are
    // dropped until the master opens, starts or stops a sequence again.
    std::string refused;
};
