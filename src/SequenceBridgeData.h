#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Channel data received from the network or a DMX line, kept apart from the
// channel buffer with the time until which each received range counts, and
// copied over the channel buffer on every frame while it is live.
//
// All members are safe from any thread; the one lock is a leaf.
class SequenceBridgeData {
public:
    using ChannelRanges = std::vector<std::pair<uint32_t, uint32_t>>;  // (first channel, count)

    // Keeps `length` bytes as the channels from `startChannel` (0-based) on,
    // live until `expireMs`. A range that reaches past the last channel is
    // cut there. False, with nothing stored, for a start outside the channels
    // or a negative length.
    bool store(const uint8_t* data, int startChannel, int length, uint64_t expireMs);
    // Whether ranges are recorded; expired ones count until the next merge.
    bool hasRanges() const;
    // Copies every range still live at `nowMs` (an expiry equal to now is
    // live) into `channels`, once per channel however many ranges cover it,
    // and forgets the expired ones.
    void mergeInto(uint8_t* channels, uint64_t nowMs);
    // Zeroes the received data over `ranges` and forgets every range.
    void clear(const ChannelRanges& ranges);

private:
    // One start channel can carry several lengths at once, each with its own
    // expiry; the longest live one counts.
    struct RangeData {
        uint32_t startChannel = 0;
        std::map<uint32_t, uint64_t> expiryByLength;
    };

    mutable std::mutex lock;
    std::unique_ptr<uint8_t[]> data;  // allocated when the first block arrives
    std::map<uint64_t, RangeData> ranges;
};
