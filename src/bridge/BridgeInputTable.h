#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/BridgeWire.h"

// A word the main thread writes while API threads read or reset it without
// waiting. Copies are only made on the main thread, when the table is
// rebuilt.
template <typename T>
class SharedWord {
public:
    SharedWord(T initial = T()) : value(initial) {}
    SharedWord(const SharedWord& other) : value(other.get()) {}
    SharedWord& operator=(const SharedWord& other) {
        set(other.get());
        return *this;
    }
    T get() const { return value.load(std::memory_order_relaxed); }
    void set(T v) { value.store(v, std::memory_order_relaxed); }

private:
    std::atomic<T> value;
};

// A statistics count. Only the main thread adds, so a plain load and store
// are enough (a reset racing with an add may lose either, which is fine for
// statistics); it stops at its largest value instead of wrapping.
class BridgeCounter : public SharedWord<uint64_t> {
public:
    void add(uint64_t n) {
        uint64_t now = get();
        set(n > UINT64_MAX - now ? UINT64_MAX : now + n);
    }
};

// One input: a network universe or a serial DMX port.
struct UniverseEntry {
    int32_t active = 0;
    int32_t universe = -1;
    int32_t size = 512;
    // Network universes: the 1-based start channel; DMX inputs: 0-based.
    int32_t startAddress = 0;
    int32_t type = 0;
    char unicastAddress[16] = {};
    BridgeCounter bytesReceived;
    BridgeCounter packetsReceived;
    BridgeCounter errorCount;
    SharedWord<int32_t> lastSequenceNumber;
    int32_t priority = 0;
    std::string deviceName;
    BridgeWire::DmxFrameState dmx;
    int32_t fd = -1;
};

// The inputs and what they received. The main thread changes the table and
// counts; the API server's threads read the statistics and reset them. Only
// changes to the table's shape take the lock (the main thread may read it
// without), so the receive path never waits.
class BridgeInputTable {
public:
    BridgeInputTable();
    BridgeInputTable(const BridgeInputTable&) = delete;
    BridgeInputTable& operator=(const BridgeInputTable&) = delete;

    // ---- main thread ----
    // Network universes first, in file order, then the DMX inputs.
    std::vector<UniverseEntry>& rows() { return rows_; }
    size_t networkRowCount() const { return networkRows; }
    // The network row of `universe`, or null when none is configured. A
    // universe is searched for once; after that its row, or its absence, is
    // one array read.
    UniverseEntry* findUniverse(uint16_t universe);
    UniverseEntry* findDmxInput(int fd);
    // Keeps the DMX inputs (and their counters) and forgets every lookup.
    void replaceNetworkRows(std::vector<UniverseEntry> networkUniverses);
    void addDmxInput(UniverseEntry input);
    // Forgets every DMX input; returns their descriptors, last input first.
    std::vector<int> removeDmxInputs();

    // Packets of universes that are not configured.
    BridgeCounter unknownBytes;
    BridgeCounter unknownPackets;
    BridgeCounter e131SyncPackets;
    BridgeCounter e131Errors;
    BridgeCounter ddpPackets;
    BridgeCounter ddpErrors;
    BridgeCounter ddpBytes;
    int ddpLastSequence = 0;  // main thread only
    // The lowest and highest 1-based channel any DDP packet wrote.
    SharedWord<uint64_t> ddpMinChannel{0x0FFFFFFF};
    SharedWord<uint64_t> ddpMaxChannel{0};

    // ---- any thread ----
    // {"universes": [...]}: DDP, every input, then the error, ignored and
    // sync totals, each only when it has something to show.
    Json::Value statistics() const;
    void resetCounters();

private:
    static constexpr int32_t NOT_LOOKED_UP = 0xFFFFFF;
    static constexpr int32_t NOT_CONFIGURED = -1;

    mutable std::mutex shapeLock;
    std::vector<UniverseEntry> rows_;
    size_t networkRows = 0;
    std::vector<int32_t> universeCache;
};
