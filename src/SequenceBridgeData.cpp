/*
 * Keeps one image of all received channels plus, for each start channel, a map from length to
 * expiry. store() writes bytes and their expiry, mergeInto() drops expired records and copies what
 * is left over the caller's buffer, and clear() zeroes spans and forgets the records. Each method
 * holds the lock while it works on this shared state.
 */
#include "SequenceBridgeData.h"

#include <algorithm>
#include <cstring>

#include "Sequence.h"

bool SequenceBridgeData::store(const uint8_t* bytes, int startChannel, int length, uint64_t expireMs) {
    if (startChannel < 0 || uint32_t(startChannel) >= VYRD_MAX_CHANNELS || length < 0) {
        return false;
    }
    uint32_t start = uint32_t(startChannel);
    // The check above keeps start below the maximum, so this subtraction cannot wrap around.
    uint32_t count = std::min<uint32_t>(uint32_t(length), VYRD_MAX_CHANNELS - start);
    std::lock_guard<std::mutex> guard(lock);
    if (!data) {
        data = std::make_unique<uint8_t[]>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
    }
    memcpy(data.get() + start, bytes, count);
    RangeData& range = ranges[start];
    range.startChannel = start;
    // The same start and length again replaces the old expiry, even with an earlier one; another
    // length gets its own entry.
    range.expiryByLength[count] = expireMs;
    return true;
}

bool SequenceBridgeData::hasRanges() const {
    std::lock_guard<std::mutex> guard(lock);
    return !ranges.empty();
}

void SequenceBridgeData::mergeInto(uint8_t* channels, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    if (!data || ranges.empty()) {
        return;
    }
    // Ranges come in ascending start order, so overlapping and touching ones
    // join into runs that are copied once.
    uint64_t runStart = 0;
    uint64_t runEnd = 0;
    bool inRun = false;
    auto copyRun = [&] {
        if (inRun) {
            memcpy(channels + runStart, data.get() + runStart, runEnd - runStart);
        }
    };
    for (auto it = ranges.begin(); it != ranges.end();) {
        auto& lengths = it->second.expiryByLength;
        std::erase_if(lengths, [nowMs](const auto& entry) { return entry.second < nowMs; });
        if (lengths.empty()) {
            it = ranges.erase(it);
            continue;
        }
        uint64_t start = it->second.startChannel;
        // The map is sorted by length, so its last entry is the longest live one: start 10 with
        // lengths 4 and 20 gives end 30, exclusive.
        uint64_t end = start + lengths.rbegin()->first;
        ++it;
        // A stored length of 0 covers no channel and must not open a run.
        if (end == start) {
            continue;
        }
        if (inRun && start <= runEnd) {
            runEnd = std::max(runEnd, end);
            continue;
        }
        copyRun();
        runStart = start;
        runEnd = end;
        inRun = true;
    }
    // A run is copied when a later one opens, so the last is still pending here.
    copyRun();
}

void SequenceBridgeData::clear(const ChannelRanges& clearRanges) {
    std::lock_guard<std::mutex> guard(lock);
    if (data) {
        for (const auto& [start, count] : clearRanges) {
            if (start < VYRD_MAX_CHANNELS) {
                memset(data.get() + start, 0, std::min(count, VYRD_MAX_CHANNELS - start));
            }
        }
    }
    ranges.clear();
}
