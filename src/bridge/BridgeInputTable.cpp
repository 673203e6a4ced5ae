/*
 * Keeps one list of inputs, network rows in front and serial DMX rows behind, with networkRows
 * marking the boundary that the lookups, the replacement and the removal rely on. A packet's
 * universe becomes a row through a cache of indexes, while a DMX descriptor is found by a plain
 * scan. Changes to the list and readers on other threads meet at shapeLock; the counts inside the
 * rows are relaxed atomics. A pointer from a lookup holds only until the list next changes.
 */
#include "bridge/BridgeInputTable.h"

#include <algorithm>

namespace {
Json::Value statisticsRow(const Json::Value& id, const Json::Value& startChannel, const std::string& bytes,
                          const std::string& packets, const std::string& errors) {
    Json::Value row(Json::objectValue);
    row["id"] = id;
    row["startChannel"] = startChannel;
    row["bytesReceived"] = bytes;
    row["packetsReceived"] = packets;
    row["errors"] = errors;
    return row;
}
} // namespace

// One slot for every uint16_t value, so findUniverse can index without a range check.
BridgeInputTable::BridgeInputTable() : universeCache(65536, NOT_LOOKED_UP) {}

// The cache holds indexes, not pointers: adding a DMX row may move the vector's storage but not a
// network row's position, so cached results stay valid. When two rows name the same universe, the
// first one is found.
UniverseEntry* BridgeInputTable::findUniverse(uint16_t universe) {
    int32_t& index = universeCache[universe];
    if (index == NOT_LOOKED_UP) {
        // A miss is remembered too: a sender of universes this node does not
        // serve would otherwise cost a search of every row per packet.
        index = NOT_CONFIGURED;
        for (size_t i = 0; i < networkRows; i++) {
            if (rows_[i].universe == universe) {
                index = static_cast<int32_t>(i);
                break;
            }
        }
    }
    return index == NOT_CONFIGURED ? nullptr : &rows_[static_cast<size_t>(index)];
}

UniverseEntry* BridgeInputTable::findDmxInput(int fd) {
    for (size_t i = networkRows; i < rows_.size(); i++) {
        if (rows_[i].fd == fd) {
            return &rows_[i];
        }
    }
    return nullptr;
}

void BridgeInputTable::replaceNetworkRows(std::vector<UniverseEntry> networkUniverses) {
    std::lock_guard<std::mutex> guard(shapeLock);
    networkUniverses.insert(networkUniverses.end(), rows_.begin() + static_cast<std::ptrdiff_t>(networkRows),
                            rows_.end());
    // The DMX tail is what the old list held past networkRows. With 5 old rows, 2 of them network,
    // and 3 new ones, the list is now 6 long and the count is 6 - (5 - 2) = 3. This has to be
    // worked out before rows_ is replaced.
    networkRows = networkUniverses.size() - (rows_.size() - networkRows);
    rows_ = std::move(networkUniverses);
    std::fill(universeCache.begin(), universeCache.end(), NOT_LOOKED_UP);
}

void BridgeInputTable::addDmxInput(UniverseEntry input) {
    std::lock_guard<std::mutex> guard(shapeLock);
    rows_.push_back(std::move(input));
}

// The descriptors are handed back still open. The cache needs no clearing, because it refers to
// network rows only.
std::vector<int> BridgeInputTable::removeDmxInputs() {
    std::lock_guard<std::mutex> guard(shapeLock);
    std::vector<int> descriptors;
    while (rows_.size() > networkRows) {
        descriptors.push_back(rows_.back().fd);
        rows_.pop_back();
    }
    return descriptors;
}

Json::Value BridgeInputTable::statistics() const {
    Json::Value universes(Json::arrayValue);
    if (ddpBytes.get() != 0) {
        uint64_t low = ddpMinChannel.get(), high = ddpMaxChannel.get();
        // Channels 1 to 512 give "1-512"; when the highest is not above the lowest the text ends
        // at the dash, as in "7-".
        std::string range = std::to_string(low) + "-" + (high > low ? std::to_string(high) : "");
        universes.append(statisticsRow("DDP", range, std::to_string(ddpBytes.get()), std::to_string(ddpPackets.get()),
                                       std::to_string(ddpErrors.get())));
    }
    {
        std::lock_guard<std::mutex> guard(shapeLock);
        for (const UniverseEntry& row : rows_) {
            Json::Value id = row.deviceName.empty() ? Json::Value(row.universe) : Json::Value(row.deviceName);
            universes.append(statisticsRow(id, row.startAddress, std::to_string(row.bytesReceived.get()),
                                           std::to_string(row.packetsReceived.get()),
                                           std::to_string(row.errorCount.get())));
        }
    }
    if (e131Errors.get() != 0) {
        universes.append(statisticsRow("E1.31 Errors", "-", "-", "-", std::to_string(e131Errors.get())));
    }
    if (unknownPackets.get() != 0) {
        universes.append(statisticsRow("Ignored", "-", std::to_string(unknownBytes.get()),
                                       std::to_string(unknownPackets.get()), "-"));
    }
    if (e131SyncPackets.get() != 0) {
        universes.append(statisticsRow("E1.31 Sync", "-", "-", std::to_string(e131SyncPackets.get()), "-"));
    }
    Json::Value result(Json::objectValue);
    result["universes"] = universes;
    return result;
}

void BridgeInputTable::resetCounters() {
    {
        std::lock_guard<std::mutex> guard(shapeLock);
        for (UniverseEntry& row : rows_) {
            row.bytesReceived.set(0);
            row.packetsReceived.set(0);
            row.errorCount.set(0);
            row.lastSequenceNumber.set(0);
        }
    }
    for (BridgeCounter* counter : {&unknownBytes, &unknownPackets, &e131SyncPackets, &e131Errors, &ddpPackets,
                                   &ddpErrors, &ddpBytes}) {
        counter->set(0);
    }
}
