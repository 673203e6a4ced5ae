/*
 * Buffers received channel bytes with an expiry per range and lays the live ones over a frame.
 * Storing copies the bytes at once and then records the range: a known one gets a new expiry in
 * the sorted array, an unknown one waits in a small map. Merging folds the map into the array,
 * drops expired ranges and copies the rest as joined runs. One mutex guards the bytes, both range
 * stores and the lookup position.
 */
#include "sequence/SequenceBridgeData.h"

#include <algorithm>
#include <cstring>

#include "channeloutput/ChannelLimits.h"

bool SequenceBridgeData::store(const uint8_t* bytes, int startChannel, int length, uint64_t expireMs) {
    // The negative test comes first, as the cast would turn -1 into a huge channel number.
    if (startChannel < 0 || uint32_t(startChannel) >= VYRD_MAX_CHANNELS || length < 0) {
        return false;
    }
    uint32_t start = uint32_t(startChannel);
    uint32_t count = std::min<uint32_t>(uint32_t(length), VYRD_MAX_CHANNELS - start);
    std::lock_guard<std::mutex> guard(lock);
    if (!data) {
        // Left unzeroed: only stored channels are ever read back, so zeroing
        // all of it up front would only cost time and memory.
        data = std::make_unique_for_overwrite<uint8_t[]>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
    }
    memcpy(data.get() + start, bytes, count);
    Range range(start, count);
    // Storing a known range again replaces its expiry, even with an earlier one.
    if (Expiry* known = findSettled(range)) {
        known->expireMs = expireMs;
    } else {
        newRanges.insert_or_assign(range, expireMs);
        // The division rounds down: with 0 to 3 settled ranges a single new one is settled at
        // once, with 40 the eleventh triggers it.
        if (newRanges.size() > settled.size() / 4) {
            settleNewRanges();
        }
    }
    return true;
}

bool SequenceBridgeData::hasRanges() const {
    std::lock_guard<std::mutex> guard(lock);
    return !settled.empty() || !newRanges.empty();
}

void SequenceBridgeData::mergeInto(uint8_t* channels, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    // Settling first lets the one expiry pass below see every range.
    settleNewRanges();
    std::erase_if(settled, [nowMs](const Expiry& expiry) { return expiry.expireMs < nowMs; });
    // The next frame's stores start over from the first range.
    nextSettled = 0;
    if (!data || settled.empty()) {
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
    // For example (0,10), (5,10), (15,5) and (30,2) give two copies, channels 0 to 19 and 30 to
    // 31.
    for (const Expiry& expiry : settled) {
        auto [start, count] = expiry.range;
        if (count == 0) {
            continue;
        }
        uint64_t end = uint64_t(start) + count;
        if (inRun && start <= runEnd) {
            // The maximum matters when a range lies inside the run: (0,100) followed by (10,5)
            // must still end at 100.
            runEnd = std::max(runEnd, end);
            continue;
        }
        copyRun();
        runStart = start;
        runEnd = end;
        inRun = true;
    }
    // The loop copies a run only when the next one starts, so the last is still pending here.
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
    settled.clear();
    nextSettled = 0;
    newRanges.clear();
}

SequenceBridgeData::Expiry* SequenceBridgeData::findSettled(const Range& range) {
    // Tries the entry after the last hit first and falls back to a binary search. The pointer
    // returned is good only until the array next changes.
    auto found = settled.begin() + std::ptrdiff_t(nextSettled);
    if (found == settled.end() || found->range != range) {
        found = std::lower_bound(settled.begin(), settled.end(), range,
                                 [](const Expiry& expiry, const Range& r) { return expiry.range < r; });
        if (found == settled.end() || found->range != range) {
            return nullptr;
        }
    }
    nextSettled = size_t(found - settled.begin()) + 1;
    return &*found;
}

void SequenceBridgeData::settleNewRanges() {
    if (newRanges.empty()) {
        return;
    }
    // Both are sorted and share no range, so one pass keeps the order.
    std::vector<Expiry> merged;
    merged.reserve(settled.size() + newRanges.size());
    auto next = settled.begin();
    for (const auto& [range, expireMs] : newRanges) {
        for (; next != settled.end() && next->range < range; ++next) {
            merged.push_back(*next);
        }
        merged.push_back({range, expireMs});
    }
    merged.insert(merged.end(), next, settled.end());
    settled = std::move(merged);
    newRanges.clear();
    // Merging shifts the entries, so the old position no longer means anything.
    nextSettled = 0;
}
