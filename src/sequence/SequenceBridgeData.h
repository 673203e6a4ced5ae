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
    // (first channel, count). One start channel can carry several lengths at
    // once, each with its own expiry; the longest live one counts, which
    // joining the ranges into runs gives by itself.
    using Range = std::pair<uint32_t, uint32_t>;
    struct Expiry {
        Range range;
        uint64_t expireMs;
    };

    // With the lock held: the settled entry of `range`, or null.
    Expiry* findSettled(const Range& range);
    // With the lock held: moves the new ranges into the settled ones.
    void settleNewRanges();

    mutable std::mutex lock;
    std::unique_ptr<uint8_t[]> data;  // allocated when the first block arrives
    // Every range with its expiry (an expired one until the next merge),
    // sorted by range, in one flat array: senders repeat the same ranges in
    // the same order every frame, so the entry after the last one stored is
    // most likely the next one wanted, and it is found without a search or
    // a cache miss.
    std::vector<Expiry> settled;
    size_t nextSettled = 0;  // at most settled.size()
    // Ranges not seen before, kept apart until the next merge (or until they
    // outgrow a quarter of the settled ones), so that a sender of ever new
    // ranges costs a tree insert each, not a move of the whole array.
    std::map<Range, uint64_t> newRanges;
};
