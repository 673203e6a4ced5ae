// Received bridge data: expiry, merging into the channel buffer, and what
// the setting bridgeDataPriority does while a sequence runs.

#include <algorithm>
#include <random>

#include "SequenceTestSupport.h"

namespace seqtest {
namespace {

// A whole channel buffer whose channels read 0x11 until bridge data lands.
std::vector<uint8_t> background() {
    return std::vector<uint8_t>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0x11);
}

std::vector<uint8_t> block(int length, uint8_t value) {
    return std::vector<uint8_t>(length, value);
}

// The channels from `first` that differ from the background, counted up to
// the first one that does not.
uint32_t copiedFrom(const std::vector<uint8_t>& channels, uint32_t first) {
    uint32_t c = first;
    while (c < VYRD_MAX_CHANNELS && channels[c] != 0x11) {
        c++;
    }
    return c - first;
}

TEST(SequenceBridgeData, LiveRangesAreJoinedAndCopiedOnce) {
    struct Store {
        int start;
        int length;
        uint64_t expire;
    };
    const struct {
        const char* what;
        std::vector<Store> stores;
        uint64_t now;
        uint32_t first;
        uint32_t copied;
    } cases[] = {
        {"three universes form one run", {{0, 512, 100}, {512, 512, 100}, {1024, 512, 100}}, 100, 0, 1536},
        {"a range inside another", {{0, 100, 100}, {10, 10, 100}}, 50, 0, 100},
        {"expiring now is still live", {{0, 10, 100}}, 100, 0, 10},
        {"expired a moment ago", {{0, 10, 100}}, 101, 0, 0},
        {"the longest live length counts", {{0, 100, 200}, {0, 512, 100}}, 100, 0, 512},
        {"until it expires", {{0, 100, 200}, {0, 512, 100}}, 150, 0, 100},
        {"cut at the channel limit", {{int(VYRD_MAX_CHANNELS) - 16, 512, 100}}, 100, VYRD_MAX_CHANNELS - 16, 16},
        {"outside the channels", {{-1, 10, 100}, {int(VYRD_MAX_CHANNELS), 10, 100}, {5, -1, 100}}, 100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SequenceBridgeData bridge;
        for (const Store& s : c.stores) {
            auto bytes = block(std::max(s.length, 0), 0x77);
            bridge.store(bytes.data(), s.start, s.length, s.expire);
        }
        auto channels = background();
        bridge.mergeInto(channels.data(), c.now);
        EXPECT_EQ(copiedFrom(channels, c.first), c.copied);
        EXPECT_EQ(channels[VYRD_MAX_CHANNELS], 0x11) << "nothing beyond the channels";
        EXPECT_EQ(bridge.hasRanges(), c.copied != 0);
    }
}

// Frames of stores as senders make them: the same ranges in the same order,
// now and then one left out (so that it expires between live ones), and
// every few frames others in shuffled order, new or sharing a start. Each
// merge is checked against a plain per-channel model: every channel of a
// live range shows the last bytes stored there, every other channel keeps
// the background.
TEST(SequenceBridgeData, FramesOfStoresMergeLikeAPerChannelModel) {
    using Range = std::pair<uint32_t, uint32_t>;
    constexpr uint32_t AREA = 4096;  // the channels the ranges fall in
    std::mt19937 random(7);
    std::vector<Range> ranges;
    for (uint32_t start = 0; start < AREA - 512; start += 97) {
        ranges.push_back({start, 512});
        ranges.push_back({start, 40});
    }
    const std::vector<Range> everyFrame(ranges.begin(), ranges.begin() + std::ptrdiff_t(ranges.size() / 2));

    SequenceBridgeData bridge;
    std::map<Range, uint64_t> expiryByRange;  // the model
    std::vector<uint8_t> lastStored(AREA, 0);
    uint8_t value = 0;
    uint64_t now = 1000;
    auto store = [&](const Range& range) {
        auto [start, count] = range;
        uint64_t expire = now + random() % 6;
        auto bytes = block(int(count), uint8_t(0x80 | ++value));  // never the background
        bridge.store(bytes.data(), int(start), int(count), expire);
        expiryByRange[range] = expire;
        std::copy(bytes.begin(), bytes.end(), lastStored.begin() + start);
    };
    auto channels = background();
    for (int frame = 0; frame < 40; frame++) {
        SCOPED_TRACE(frame);
        for (const Range& range : everyFrame) {
            if (random() % 4 != 0) {
                store(range);
            }
        }
        if (frame % 5 == 4) {
            std::shuffle(ranges.begin(), ranges.end(), random);
            std::for_each(ranges.begin(), ranges.begin() + std::ptrdiff_t(ranges.size() / 2), store);
        }
        now += 1 + random() % 3;
        std::erase_if(expiryByRange, [now](const auto& entry) { return entry.second < now; });
        std::vector<bool> live(AREA, false);
        for (const auto& [range, expire] : expiryByRange) {
            std::fill_n(live.begin() + range.first, range.second, true);
        }
        std::fill_n(channels.begin(), AREA, 0x11);
        bridge.mergeInto(channels.data(), now);
        for (uint32_t c = 0; c < AREA; c++) {
            ASSERT_EQ(channels[c], live[c] ? lastStored[c] : 0x11) << "channel " << c;
        }
        EXPECT_EQ(bridge.hasRanges(), !expiryByRange.empty());
    }
}

TEST_F(SequenceTest, BridgeDataPriorityWhileASequenceRuns) {
    const std::string warning = "Received bridging data while sequence is running.";
    const struct {
        const char* priority;
        bool shown;
        bool warned;
    } cases[] = {
        {"Prioritize Sequence", false, false},
        {"Warn If Sequence Running", false, true},
        {"Merge", true, false},
        {"warn if sequence running", true, false},  // compared exactly
    };
    useFakeReader("show.vseq", 1000);
    auto bytes = block(2, 0x77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        WarningHolder::RemoveAllWarnings();
        SetSetting("bridgeDataPriority", c.priority);
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
        start();
        seq().SetBridgeData(bytes.data(), 4, 2, fake.clockMs + 1000);
        pass();
        EXPECT_EQ(seq().seqData[4] == 0x77, c.shown);
        EXPECT_EQ(seq().hasBridgeData(), c.shown);
        EXPECT_EQ(hasWarning(warning), c.warned);

        // Without a running sequence the data always shows.
        seq().CloseSequenceFile();
        seq().ProcessSequenceData(0);
        ASSERT_TRUE(seq().dataProcessed);
        seq().SetBridgeData(bytes.data(), 4, 2, fake.clockMs + 1000);
        EXPECT_FALSE(seq().dataProcessed) << "new data is processed with the next frame";
        seq().ProcessSequenceData(0);
        EXPECT_EQ(seq().seqData[4], 0x77);
        seq().SendBlankingData();
    }
}

TEST_F(SequenceTest, BridgeDataShowsUntilItExpiresAndBlankingRemovesIt) {
    auto bytes = block(8, 0x77);
    seq().SetBridgeData(bytes.data(), 0, 8, fake.clockMs + 10);
    fake.clockMs += 10;
    seq().ProcessSequenceData(0);
    EXPECT_EQ(seq().seqData[3], 0x77);

    memset(seq().seqData, 0, 8);
    fake.clockMs += 1;
    EXPECT_TRUE(seq().hasBridgeData());
    seq().ProcessSequenceData(0);
    EXPECT_EQ(seq().seqData[3], 0) << "expired";
    EXPECT_FALSE(seq().hasBridgeData());

    seq().SetBridgeData(bytes.data(), 0, 8, fake.clockMs + 1000);
    seq().BlankSequenceData(true);
    EXPECT_FALSE(seq().hasBridgeData());
    seq().ProcessSequenceData(0);
    EXPECT_EQ(seq().seqData[3], 0);
}

} // namespace
} // namespace seqtest
