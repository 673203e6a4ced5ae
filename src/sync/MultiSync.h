#pragma once

#include <json/json.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/SettingsTable.h"

// Keeps several systems in step over UDP: a master sends what it plays to
// its remotes, remotes apply what they receive, and every system announces
// itself with ping packets so that the others can list it.
//
// Wire format (all packets, UDP port MultiSyncPort, 32320 by default):
//   bytes 0-3  "VYRS"
//   byte  4    packet type (SyncPacketType)
//   then the type's fields; numbers are little-endian, a float is its
//   IEEE-754 single-precision bits as a u32, a text is a u16 byte count
//   followed by that many bytes (no terminator):
//     SeqOpen, SeqStart, SeqStop, MediaOpen, MediaStart, MediaStop:
//                text file name
//     SeqSync:   u32 frame, float seconds, text file name
//     MediaSync: float seconds, text file name
//     Blank:     nothing
//     Ping:      u8 flags (bit 0: please answer), u8 mode (VyrMode),
//                text host name, text uuid, text version, text platform
//     PluginData: the rest of the packet, handed to the loaded plug-ins
//                in every mode
// A packet whose fields do not fit in the received bytes is dropped and
// counted against its sender; bytes after the last field are ignored so that
// later versions may append fields.
enum class SyncPacketType : uint8_t {
    SeqOpen = 1,
    SeqStart = 2,
    SeqStop = 3,
    SeqSync = 4,
    MediaOpen = 5,
    MediaStart = 6,
    MediaStop = 7,
    MediaSync = 8,
    Blank = 9,
    Ping = 10,
    PluginData = 11,
};

// One received sync instruction, as a remote applies it.
struct SyncEvent {
    SyncPacketType type = SyncPacketType::Blank;
    std::string filename;
    uint32_t frame = 0;
    float seconds = 0;
    std::string sender;  // dotted address of the master
};

class MultiSync {
public:
    // Called on the main thread for every sync packet a remote receives.
    using Receiver = std::function<void(const SyncEvent&)>;

    static constexpr int DEFAULT_PORT = SettingKey("MultiSyncPort").declaration().number;
    // Pings go out at most this often; a system not heard from for
    // STALE_AFTER_MS is dropped from lists that ask to expire stale systems.
    static constexpr uint64_t PING_INTERVAL_MS = 30000;
    static constexpr uint64_t STALE_AFTER_MS = 5 * PING_INTERVAL_MS;

    static MultiSync INSTANCE;

    MultiSync() = default;
    ~MultiSync();
    MultiSync(const MultiSync&) = delete;
    MultiSync& operator=(const MultiSync&) = delete;

    // Opens the control socket (setting MultiSyncPort) and reads the
    // remotes (setting MultiSyncRemotes, comma-separated IPv4 addresses,
    // each with ":port" where that remote listens on another port than ours).
    // Pings go to the remotes, and to the broadcast address of every
    // interface only when the setting MultiSyncBroadcast is 1: a broadcast
    // reaches every host of the network, which not every site allows.
    // False, with an error logged, when the port cannot be bound. Calling it
    // again starts afresh with the current settings.
    bool Init();
    // Closes the socket and forgets remotes, discovered systems, statistics
    // and receivers.
    void ShutdownSync();

    // The control socket, -1 while closed; the main loop watches it.
    int GetControlSock() const { return controlSock.load(); }

    // Reads the pending datagrams. With `pingOnly`, sync packets are counted
    // and dropped instead of applied.
    void ProcessControlPacket(bool pingOnly);

    // {"systems": [...]}: this system first (one entry per IPv4 address,
    // loopback excluded), then, unless `localOnly`, the systems heard from.
    // With `expireStale` systems not heard from for STALE_AFTER_MS are left
    // out and forgotten.
    Json::Value GetSystems(bool localOnly, bool expireStale);
    // {"systems": [...]}: packet counts per sender address, with the
    // malformed ones and the ones a remote could not act on ("refused").
    Json::Value GetSyncStats();
    void ResetSyncStats();

    // Asks the other systems to announce themselves.
    void Discover();
    // Announces this system, at most once every PING_INTERVAL_MS.
    void PeriodicPing();

    // True in master mode with at least one remote to send to.
    bool sendingSync() const { return sending.load(std::memory_order_acquire); }

    // Senders: each goes to every configured remote and does nothing when
    // there is none. Safe from any thread.
    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frame, float seconds);
    void SendMediaOpenPacket(const std::string& filename);
    void SendMediaSyncStartPacket(const std::string& filename);
    void SendMediaSyncStopPacket(const std::string& filename);
    void SendMediaSyncPacket(const std::string& filename, float seconds);
    void SendBlankingDataPacket();

    // Remote mode hands every received sync packet to the receivers.
    int addReceiver(Receiver receiver);
    void removeReceiver(int handle);
    // The last sync packet applied in remote mode.
    std::optional<SyncEvent> lastSync() const;
    // A receiver could not act on a packet from `sender` (say, for a
    // sequence this system cannot play); it logs why.
    void countRefused(const std::string& sender);

    // Type numbers of the systems and controllers this system meets.
    // ModelStringToType gives UNKNOWN_VYR_TYPE for a model it does not know.
    static constexpr int UNKNOWN_VYR_TYPE = 1;
    static int ModelStringToType(const std::string& model);
    // The name of a type number; `withNumber` appends the number in hex.
    static std::string GetTypeString(int type, bool withNumber);

private:
    struct System {
        std::string hostname;
        std::string uuid;
        std::string version;
        std::string platform;
        int mode = 0;
        uint64_t lastSeenMS = 0;
    };
    static constexpr size_t PACKET_TYPES = static_cast<size_t>(SyncPacketType::PluginData) + 1;
    struct SenderStats {
        std::array<uint32_t, PACKET_TYPES> received{};
        uint32_t malformed = 0;
        uint32_t refused = 0;
    };

    struct Target {
        sockaddr_in address{};
        int lastError = 0;  // so that a failing target is reported once, not per packet
    };
    class PacketReader;

    void closeSocketLocked();
    std::vector<uint8_t> pingPacket(bool answerRequested) const;
    void sendPing(bool answerRequested);
    void sendToRemotes(const std::vector<uint8_t>& packet);
    void sendToLocked(const std::vector<uint8_t>& packet, Target& target);
    void handlePacket(const uint8_t* data, size_t length, const sockaddr_in& from, bool pingOnly);
    void handlePing(PacketReader& reader, const std::string& sender, const sockaddr_in& from);
    void countMalformed(const std::string& sender, const char* reason);
    void applySync(const SyncEvent& event);
    bool isOwnPacket(const sockaddr_in& from) const;

    // Set by Init (the socket under the lock); read by the packet handlers
    // and senders.
    std::atomic<int> controlSock{-1};
    std::atomic<int> port{DEFAULT_PORT};
    std::atomic<int> mode{0};
    std::atomic<bool> broadcastPings{false};

    mutable std::mutex lock;  // everything below, and the socket's life
    std::vector<Target> remotes;
    std::map<std::string, System> systems;  // by dotted address
    std::map<std::string, SenderStats> stats;
    std::map<int, Receiver> receivers;
    int nextReceiver = 1;
    std::optional<SyncEvent> last;
    std::optional<uint64_t> lastPingMS;

    std::atomic<bool> sending{false};
};
