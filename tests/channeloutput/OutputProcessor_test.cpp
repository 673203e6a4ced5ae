/*
 * Loads processor lists from JSON text, runs them over a full-size channel buffer and checks the
 * bytes, the channel ranges they report and the warnings raised. The buffer starts with known
 * values, so each remapped byte shows where it came from. Channels count from 1 in the JSON but
 * from 0 in the constructor, the buffer and the ranges. Processors from the file and those added
 * at run time share one object, yet a reload replaces only the first kind.
 */
#include "channeloutput/OutputProcessor.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "channeloutput/ChannelLimits.h"
#include "base/json.h"
#include "base/warnings.h"

namespace {

class OutputProcessorsTest : public ::testing::Test {
protected:
    // Channel n holds the value n for 0 to 255 and the rest stay 0. The body runs after the member
    // initialisers, so the buffer already has its full size.
    OutputProcessorsTest() { std::iota(buffer.begin(), buffer.begin() + 256, 0); }
    void SetUp() override { WarningHolder::RemoveAllWarnings(); }
    void TearDown() override { WarningHolder::RemoveAllWarnings(); }

    void load(const std::string& text) {
        Json::Value root;
        // A fatal failure here leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(LoadJsonFromString(text, root));
        processors.loadFromJSON(root);
    }
    std::vector<unsigned char> channels(int first, int count) const {
        return {buffer.begin() + first, buffer.begin() + first + count};
    }
    std::vector<std::pair<int, int>> ranges() {
        std::vector<std::pair<int, int>> found;
        // A remap reports its source range and then its destination range, both with the last
        // channel included.
        processors.GetRequiredChannelRanges([&](int first, int last) { found.emplace_back(first, last); });
        return found;
    }
    static std::string warnings() {
        std::string all;
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            all += warning.message() + "\n";
        }
        return all;
    }

    OutputProcessors processors;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
};

TEST_F(OutputProcessorsTest, RemapsFromTheFileRunInOrderWithOneBasedChannels) {
    // The first entry copies indexes 0 to 2 twice, to 100 to 105. The inactive one leaves 200 to
    // 202 alone and reports no range. The last reads 100 to 103, by then 0, 1, 2, 0, and writes
    // them backwards to 150 to 153.
    load(R"({"outputProcessors": [
        {"type": "Remap", "active": 1, "description": "", "source": 1, "destination": 101, "count": 3, "loops": 2, "reverse": 0},
        {"type": "Remap", "active": 0, "description": "", "source": 1, "destination": 201, "count": 3, "loops": 1, "reverse": 0},
        {"type": "Remap", "active": 1, "description": "", "source": 101, "destination": 151, "count": 4, "loops": 1, "reverse": 1}]})");
    processors.ProcessData(buffer.data());
    EXPECT_EQ(channels(100, 6), (std::vector<unsigned char>{0, 1, 2, 0, 1, 2}));
    // The second remap reads what the first wrote.
    EXPECT_EQ(channels(150, 4), (std::vector<unsigned char>{0, 2, 1, 0}));
    EXPECT_EQ(channels(200, 3), (std::vector<unsigned char>{200, 201, 202}));
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{{0, 2}, {100, 105}, {100, 103}, {150, 153}}));
    EXPECT_TRUE(WarningHolder::GetWarnings().empty()) << warnings();
}

TEST_F(OutputProcessorsTest, ReversedRemapOntoItsOwnChannels) {
    // Source 10, destination 12, count 6, one loop, reversed: the values 10 to 15 must land
    // backwards on 12 to 17. The ranges overlap, so a plain byte-by-byte copy would fail: index 14
    // should get 13 from index 13, which by then already holds 14.
    ASSERT_TRUE(processors.addProcessor(std::make_unique<RemapOutputProcessor>(10, 12, 6, 1, 1)));
    processors.ProcessData(buffer.data());
    EXPECT_EQ(channels(10, 8), (std::vector<unsigned char>{10, 11, 15, 14, 13, 12, 11, 10}));
}

struct RefusedCase {
    const char* name;
    std::string json;
    std::string warning;
};

class RefusedProcessorTest : public OutputProcessorsTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused entry is reported and leaves the good one after it in place.
TEST_P(RefusedProcessorTest, EntryIsRefusedWithAWarning) {
    const RefusedCase& c = GetParam();
    // The refused entry stands first, so the good one behind it proves that loading went on.
    load(R"({"outputProcessors": [)" + c.json +
         R"(, {"type": "Remap", "active": 1, "source": 1, "destination": 11, "count": 1, "loops": 1}]})");
    EXPECT_NE(warnings().find(c.warning), std::string::npos) << "expected: " << c.warning << "\nraised:\n"
                                                             << warnings();
    // Only the good entry's ranges remain: channel 1 to channel 11, seen from 0.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{{0, 0}, {10, 10}}));
}

const std::string MAX = std::to_string(VYRD_MAX_CHANNELS);

// DestinationPastBuffer starts on the last channel and so runs one past it. In LoopsPastBuffer a
// single pass fits, but 65536 x 1000 channels do not. In HugeCountDoesNotOverflow the product of
// count and loops would wrap to 1 in 32 bits and seem to fit, so the check needs wider arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Entries, RefusedProcessorTest,
    ::testing::Values(
        RefusedCase{"SourceZero", R"({"type": "Remap", "source": 0, "destination": 1, "count": 4})",
                    "reaches outside the " + MAX + " channels"},
        RefusedCase{"DestinationPastBuffer",
                    R"({"type": "Remap", "source": 1, "destination": )" + MAX + R"(, "count": 2, "loops": 1})",
                    "Remap of 2 channels from channel 1 to channel " + MAX + ", 1 times reaches outside"},
        RefusedCase{"LoopsPastBuffer",
                    R"({"type": "Remap", "source": 1, "destination": 2, "count": 65536, "loops": 1000})",
                    "reaches outside"},
        RefusedCase{"HugeCountDoesNotOverflow",
                    R"({"type": "Remap", "source": 1, "destination": 1, "count": 2147483647, "loops": 2147483647})",
                    "reaches outside"},
        RefusedCase{"MissingSource", R"({"type": "Remap", "destination": 1, "count": 4})",
                    "Output processor 1 of outputprocessors.json refused: \"source\" is missing"},
        RefusedCase{"CountNotNumber", R"({"type": "Remap", "source": 1, "destination": 1, "count": [4]})",
                    "\"count\" must be an integer"},
        RefusedCase{"TypeNotText", R"({"type": {}, "source": 1, "destination": 1, "count": 4})",
                    "\"type\" must be a text"},
        RefusedCase{"UnknownType", R"({"type": "Brightness", "active": 1})", "unknown type 'Brightness'"},
        RefusedCase{"NotAnObject", "[1]", "it is not an object"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(OutputProcessorsTest, ListThatIsNotAListLoadsNothing) {
    load(R"({"outputProcessors": [{"type": "Remap", "source": 1, "destination": 11, "count": 1}]})");
    // The second load fails on the list itself, yet the entry loaded just before it is dropped
    // too.
    load(R"({"outputProcessors": {"type": "Remap"}})");
    EXPECT_NE(warnings().find("must hold an \"outputProcessors\" list"), std::string::npos) << warnings();
    EXPECT_TRUE(ranges().empty());
}

// What the remap playlist entry does: add at run time, find by settings,
// remove the first match. A reload of the file keeps what was added.
TEST_F(OutputProcessorsTest, RemapsAddedAtRunTimeAreFoundRemovedAndOutliveFileReloads) {
    auto sameRemap = [](int source, int dest, int count, int loops, int reverse) {
        // Captures by value, because the settings are parameters of the outer call and are gone
        // when find runs the test. The type is compared first, so the cast pointer is used only
        // for a remap.
        return [=](OutputProcessor* p) {
            auto* remap = dynamic_cast<RemapOutputProcessor*>(p);
            return p->getType() == OutputProcessor::REMAP && remap->getSourceChannel() == source &&
                   remap->getDestChannel() == dest && remap->getCount() == count && remap->getLoops() == loops &&
                   remap->getReverse() == reverse;
        };
    };
    // "active", "loops" and "reverse" may be left out: the entry still runs, and its destination
    // range is a single channel.
    load(R"({"outputProcessors": [{"type": "Remap", "source": 1, "destination": 11, "count": 1}]})");
    ASSERT_TRUE(processors.addProcessor(std::make_unique<RemapOutputProcessor>(0, 100, 50, 1, 0)));
    ASSERT_TRUE(processors.addProcessor(std::make_unique<RemapOutputProcessor>(0, 100, 50, 1, 0)));
    // Index VYRD_MAX_CHANNELS - 49 plus 50 channels ends one past the last channel, so the
    // processor is refused and adds no ranges below.
    EXPECT_FALSE(processors.addProcessor(std::make_unique<RemapOutputProcessor>(0, VYRD_MAX_CHANNELS - 49, 50, 1, 0)));
    EXPECT_NE(warnings().find("reaches outside"), std::string::npos);

    load(R"({"outputProcessors": [{"type": "Remap", "source": 2, "destination": 21, "count": 1}]})");
    // The file's new entry has replaced the old one and stands ahead of the two added at run time.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{{1, 1}, {20, 20}, {0, 49}, {100, 149}, {0, 49}, {100, 149}}));

    // Every setting must match; a different reverse alone is enough to find nothing.
    EXPECT_EQ(processors.find(sameRemap(0, 100, 50, 1, 1)), nullptr);
    OutputProcessor* added = processors.find(sameRemap(0, 100, 50, 1, 0));
    ASSERT_NE(added, nullptr);
    // Two equal remaps were added, and removing the one found leaves the other in place.
    processors.removeProcessor(added);
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{{1, 1}, {20, 20}, {0, 49}, {100, 149}}));

    // A null value holds no list, so the file's entries go while the remap added at run time
    // stays.
    processors.loadFromJSON(Json::Value());
    EXPECT_EQ(ranges(), (std::vector<std::pair<int, int>>{{0, 49}, {100, 149}}));
}

} // namespace
