// The effects component: effect files played over a channel buffer at their
// step time, on a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "channeloutput/ChannelLimits.h"
#include "commands/Commands.h"
#include "effects.h"
#include "support/CounterSequence.h"
#include "support/TempMediaDir.h"
#include "vseq/VSEQPatterns.h"

namespace {

using namespace std::chrono_literals;

constexpr int STEP_MS = 25;
constexpr uint8_t UNTOUCHED = 0xEE;

class EffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(media.file("effects"));
        // Counter frames: an effect's first channel shows which of its
        // frames is drawn.
        ASSERT_TRUE(WriteCounterSequence(media.file("effects/glow.vseq"), 6, 4, STEP_MS));
        ASSERT_TRUE(WriteCounterSequence(media.file("effects/wide.vseq"), 12, 4, STEP_MS));
        effects.init();
    }

    // Draws until the effect channel `channel` shows `value`: the reading
    // thread may not have fetched the frame due yet, and a late frame shows
    // the one before it meanwhile.
    ::testing::AssertionResult shows(uint32_t channel, uint8_t value) {
        for (auto waited = 0ms; waited < 5s; waited += 1ms) {
            resetBuffer();
            if (effects.overlay(buffer.data()) > 0 && buffer[channel] == value) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(1ms);
        }
        return ::testing::AssertionFailure() << "channel " << channel << " shows " << int(buffer[channel])
                                             << ", not " << int(value);
    }

    void resetBuffer() { std::fill(buffer.begin(), buffer.end(), UNTOUCHED); }

    TempMediaDir media;
    std::atomic<uint64_t> nowMs{1000};
    std::atomic<int> outputRequests{0};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(VYRD_MAX_CHANNELS, UNTOUCHED);
    Effects effects{[this] { return nowMs.load(); }, [this] { outputRequests++; }};
};

TEST_F(EffectsTest, PlaysOnceAtItsStepTimeFromTheStartChannel) {
    const int id = effects.start("glow", 11, 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(outputRequests, 1);
    EXPECT_TRUE(effects.running());

    // The first draw shows frame 0 at once, on channels 11 to 16 only.
    ASSERT_EQ(effects.overlay(buffer.data()), 1);
    std::vector<uint8_t> frame(6);
    vseq::fillPatternFrame(vseq::Pattern{}, 0, 4, frame);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 10, buffer.begin() + 16), frame);
    EXPECT_EQ(buffer[9], UNTOUCHED);
    EXPECT_EQ(buffer[16], UNTOUCHED);

    nowMs += STEP_MS - 1;
    EXPECT_TRUE(shows(10, 0));
    for (uint8_t f = 1; f < 4; f++) {
        nowMs += STEP_MS;
        EXPECT_TRUE(shows(10, f)) << "frame " << int(f);
    }
    // A single play ends after its last frame's time.
    nowMs += STEP_MS;
    resetBuffer();
    EXPECT_EQ(effects.overlay(buffer.data()), 0);
    EXPECT_EQ(buffer[10], UNTOUCHED);
    EXPECT_FALSE(effects.running());
    EXPECT_FALSE(effects.stop("glow"));
}

TEST_F(EffectsTest, RepeatsUntilStoppedAndCatchesUpAfterAJump) {
    ASSERT_GT(effects.start("glow.vseq", 0, 1), 0);
    ASSERT_TRUE(shows(0, 0));
    nowMs += 5 * STEP_MS;
    EXPECT_TRUE(shows(0, 1));
    // Far past the frames read ahead: the frame due is fetched, not the
    // ones whose time has gone.
    nowMs += 1000 * STEP_MS + 2 * STEP_MS;
    EXPECT_TRUE(shows(0, 3));
    EXPECT_TRUE(effects.running());

    EXPECT_TRUE(effects.stop("glow.vseq"));
    resetBuffer();
    EXPECT_EQ(effects.overlay(buffer.data()), 0);
    EXPECT_EQ(buffer[0], UNTOUCHED);
    EXPECT_FALSE(effects.running());
}

TEST_F(EffectsTest, LaterEffectsDrawOverEarlierOnesAndAreListed) {
    const int wide = effects.start("wide", 1, 1);
    ASSERT_GT(wide, 0);
    ASSERT_TRUE(shows(0, 0));
    nowMs += 2 * STEP_MS;
    // Started later, glow begins at its own frame 0, over wide's frame 2.
    const int glow = effects.start("glow", 0, 0);
    ASSERT_GT(glow, wide);
    ASSERT_TRUE(shows(6, 2 + 6)) << "wide's frame 2 beside glow";
    EXPECT_EQ(buffer[0], 0) << "glow's frame 0 over wide";

    Json::Value expected;
    ASSERT_TRUE(LoadJsonFromString(
        R"([{"id": )" + std::to_string(wide) +
            R"(, "name": "wide", "startChannel": 1, "channelCount": 12, "repeat": true},
               {"id": )" + std::to_string(glow) +
            R"(, "name": "glow", "startChannel": 1, "channelCount": 6, "repeat": false}])",
        expected));
    EXPECT_EQ(effects.runningJson(), expected);

    // Stopping one name leaves the other.
    EXPECT_TRUE(effects.stop("wide"));
    ASSERT_EQ(effects.runningJson().size(), 1u);
    EXPECT_EQ(effects.runningJson()[0]["name"], "glow");
}

TEST_F(EffectsTest, RefusesWhatCannotPlay) {
    std::ofstream(media.file("effects/broken.vseq")) << "not a sequence file";
    std::filesystem::create_directories(media.file("sequences"));
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/outside.vseq"), 6, 4, STEP_MS));
    struct Case {
        std::string name;
        int startChannel;
    };
    for (const Case& c : std::vector<Case>{{"missing", 1},
                                           {"broken", 1},
                                           {"../sequences/outside", 1},
                                           {"sub/glow", 1},
                                           {"", 1},
                                           {"glow", -1},
                                           {"glow", int(VYRD_MAX_CHANNELS) + 1}}) {
        EXPECT_EQ(effects.start(c.name, c.startChannel, 0), -1) << c.name << " at " << c.startChannel;
    }
    EXPECT_FALSE(effects.running());
    EXPECT_EQ(outputRequests, 0);

    // The last channel is a place to start; the effect is cut off there.
    ASSERT_GT(effects.start("glow", int(VYRD_MAX_CHANNELS), 0), 0);
    EXPECT_EQ(effects.overlay(buffer.data()), 1);
    EXPECT_EQ(buffer[VYRD_MAX_CHANNELS - 1], 0);

    effects.close();
    EXPECT_FALSE(effects.running());
    EXPECT_EQ(effects.start("glow", 1, 0), -1);
}

TEST_F(EffectsTest, QueuedStartsRunInOrderAndAStopCancelsThem) {
    // Each stop comes right after its start, wherever the effects thread is
    // with it: queued, opening, or running.
    for (int i = 0; i < 50; i++) {
        effects.queueStart("wide", 1, 1);
        EXPECT_TRUE(effects.stop("wide"));
    }
    effects.queueStart("glow", 3, 0);
    for (auto waited = 0ms; !effects.running() && waited < 5s; waited += 1ms) {
        std::this_thread::sleep_for(1ms);
    }
    // The starts queued before glow's are done by now: none of them runs.
    const Json::Value running = effects.runningJson();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]["name"], "glow");
    EXPECT_EQ(running[0]["startChannel"], 3);
    // A queued start comes from output work that is going on already.
    EXPECT_EQ(outputRequests, 0);
}

TEST(EffectCommands, RefuseWhatTheyCannotDo) {
    TempMediaDir media;
    InitEffects();
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* answer;
    };
    for (const Case& c : std::vector<Case>{
             {"Effect Start", {}, "Effect Start needs the name of an effect"},
             {"Effect Start", {"glow", "one"}, "Effect Start: the start channel must be a whole number, not 'one'"},
             {"Effect Start", {"glow", "1", "maybe"}, "Effect Start: repeat must be true or false, not 'maybe'"},
             {"Effect Start", {"missing", "1", "true"}, "Effect 'missing' could not start; the log says why"},
             {"Effect Stop", {""}, "Effect Stop needs the name of an effect"},
             {"Effect Stop", {"glow"}, "No effect 'glow' is running"},
         }) {
        std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(c.command, c.args);
        EXPECT_TRUE(result->isError()) << c.command;
        EXPECT_EQ(result->get(), c.answer);
    }
    CloseEffects();
    EXPECT_EQ(CommandManager::INSTANCE.run("Effect Stop", {"glow"})->get(), "Unknown command \"Effect Stop\"");
}

} // namespace
