// The remap entry on the daemon's output-processor list.

#include <memory>
#include <string>
#include <vector>

#include "PlaylistTestSupport.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/OutputProcessor.h"
#include "playlist/PlaylistEntryRemap.h"

namespace {

// source, destination, count, loops, reverse; channels 0-based.
using Remap = std::vector<int>;

// Lists the remaps in the order of the processor list. The callback returns false for each
// processor, so find does not stop at a match and visits the whole list.
std::vector<Remap> remaps() {
    std::vector<Remap> found;
    outputProcessors.find([&](OutputProcessor* processor) {
        // The type is tested first because the static_cast below does no check of its own.
        if (processor->getType() == OutputProcessor::REMAP) {
            const auto* r = static_cast<const RemapOutputProcessor*>(processor);
            found.push_back({r->getSourceChannel(), r->getDestChannel(), r->getCount(), r->getLoops(), r->getReverse()});
        }
        return false;
    });
    return found;
}

class RemapEntryTest : public PlaylistTest {
protected:
    // The processor list is not part of the fixture, so remaps left in it would show up in the
    // next test's remaps(). The callback accepts whatever it is given, and one processor is
    // removed per round until find returns null.
    ~RemapEntryTest() override {
        while (OutputProcessor* left = outputProcessors.find([](OutputProcessor*) { return true; })) {
            outputProcessors.removeProcessor(left);
        }
    }

    static std::unique_ptr<PlaylistEntryBase> entry(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        // The type is passed to the factory directly, which is why the JSON of most steps can
        // leave out its type key.
        auto made = PlaylistEntryFactory::Instance().Create("remap", nullptr, nullptr);
        EXPECT_EQ(made->Init(config), 1) << json;
        return made;
    }
    // Starts the entry; it is finished as soon as it has started.
    static int play(const std::string& json) {
        // The entry is destroyed on return, but a remap it added stays in the list until a remove
        // entry or the fixture's destructor takes it out.
        auto e = entry(json);
        const int result = e->StartPlaying();
        EXPECT_EQ(e->IsFinished(), 1) << json;
        return result;
    }
};

TEST_F(RemapEntryTest, AddsRemapsAndRemovesTheFirstExactMatch) {
    const char* add = R"({"type": "remap", "action": "add", "source": 1, "destination": 101, "count": 50, "loops": 1})";
    auto e = entry(add);
    ASSERT_EQ(e->StartPlaying(), 1);
    // The configuration counts channels from 1 and the processor from 0, so 1 and 101 become 0 and
    // 100. GetConfig still reports the numbers as they were given.
    EXPECT_EQ(remaps(), (std::vector<Remap>{{0, 100, 50, 1, 0}}));
    const Json::Value reported = e->GetConfig();
    EXPECT_EQ(reported["source"].asInt(), 1);
    EXPECT_EQ(reported["destination"].asInt(), 101);
    EXPECT_EQ(reported["count"].asInt(), 50);
    EXPECT_EQ(reported["loops"].asInt(), 1);

    // Channel 0 is the first channel too.
    ASSERT_EQ(play(R"({"action": "add", "source": 0, "destination": 101, "count": 50, "loops": 1, "reverse": 1})"), 1);
    // Adding the same remap again is no error and makes a second, equal processor, so there are
    // now three in the list.
    ASSERT_EQ(play(add), 1);
    EXPECT_EQ(remaps(), (std::vector<Remap>{{0, 100, 50, 1, 0}, {0, 100, 50, 1, 1}, {0, 100, 50, 1, 0}}));

    // One remove entry and the remaps that must be left after it; the steps run in order on the
    // same list.
    struct Step {
        const char* json;
        std::vector<Remap> left;
    };
    // "Remove" with a capital and a loop count of 2 match nothing. The third step leaves out
    // reverse, which counts as 0, so it takes the first of the two equal remaps and keeps the
    // reversed one. The last step repeats the one before and finds nothing more to remove.
    const Step steps[] = {
        {R"({"action": "Remove", "source": 1, "destination": 101, "count": 50, "loops": 1})",
         {{0, 100, 50, 1, 0}, {0, 100, 50, 1, 1}, {0, 100, 50, 1, 0}}},
        {R"({"action": "remove", "source": 1, "destination": 101, "count": 50, "loops": 2})",
         {{0, 100, 50, 1, 0}, {0, 100, 50, 1, 1}, {0, 100, 50, 1, 0}}},
        {R"({"action": "remove", "source": 1, "destination": 101, "count": 50, "loops": 1})",
         {{0, 100, 50, 1, 1}, {0, 100, 50, 1, 0}}},
        {R"({"action": "remove", "source": 1, "destination": 101, "count": 50, "loops": 1, "reverse": 1})",
         {{0, 100, 50, 1, 0}}},
        {R"({"action": "remove", "source": 1, "destination": 101, "count": 50, "loops": 1, "reverse": 1})",
         {{0, 100, 50, 1, 0}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.json);
        // The result is 1 even when nothing was removed, so only the list tells whether a step
        // matched.
        EXPECT_EQ(play(step.json), 1);
        EXPECT_EQ(remaps(), step.left);
    }
}

TEST_F(RemapEntryTest, ARemapOutsideTheChannelBufferIsRefused) {
    // Counted from 0, the destination starts at VYRD_MAX_CHANNELS - 11. One loop of 10 channels
    // would end at VYRD_MAX_CHANNELS - 2 and fit; the second loop runs past the end, so loops has
    // to be part of the range check.
    const std::string json = R"({"action": "add", "source": 1, "destination": )" +
                             std::to_string(VYRD_MAX_CHANNELS - 10) + R"(, "count": 10, "loops": 2})";
    EXPECT_EQ(play(json), 0);
    EXPECT_TRUE(remaps().empty());
    EXPECT_TRUE(log.contains("Output processor refused"));
}

TEST_F(RemapEntryTest, InitNeedsEveryKeyOfTheRemap) {
    const Json::Value complete = [] {
        Json::Value c;
        LoadJsonFromString(R"({"action": "add", "source": 1, "destination": 2, "count": 3, "loops": 1})", c);
        return c;
    }();
    for (const char* key : {"action", "source", "destination", "count", "loops"}) {
        SCOPED_TRACE(key);
        // Each round starts from a fresh copy, so exactly one key is missing at a time.
        Json::Value config = complete;
        config.removeMember(key);
        // Built directly, since the entry() helper expects Init to succeed.
        PlaylistEntryRemap e(nullptr, nullptr);
        EXPECT_EQ(e.Init(config), 0);
        EXPECT_TRUE(log.contains(std::string("Missing ") + key + " entry"));
    }
    Json::Value wrong = complete;
    // The key is present here but holds text that is no number, which Init must refuse as well.
    wrong["count"] = "many";
    PlaylistEntryRemap e(nullptr, nullptr);
    EXPECT_EQ(e.Init(wrong), 0);
}

} // namespace
