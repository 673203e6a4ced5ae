// The effect entry against the daemon's effects, engine and output thread.

#include <filesystem>
#include <memory>
#include <string>

#include "PlaylistTestSupport.h"
#include "Sequence.h"
#include "base/process.h"
#include "channeloutput/channeloutputthread.h"
#include "daemon/DaemonWiring.h"
#include "effects.h"
#include "playlist/PlaylistEntryEffect.h"
#include "support/CounterSequence.h"

namespace {

// Gives each test its own engine, reached through `sequence`, and one generated effect named glow
// to play. The entries come from the playlist factory, as a playlist would get them.
class EffectEntryTest : public PlaylistTest {
protected:
    EffectEntryTest() {
        MarkMainThread();
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        // `sequence` only borrows the engine; `engine` owns it.
        sequence = engine.get();
        std::filesystem::create_directories(media.file("effects"));
        // Entries ask for this file as plain `glow`, without folder or extension.
        EXPECT_TRUE(WriteCounterSequence(media.file("effects/glow.vseq"), 6, 4, 25));
        InitEffects();
    }
    ~EffectEntryTest() override {
        // Effects and output thread go while the engine still exists; the pointer is cleared
        // before the engine is freed, so it never dangles.
        CloseEffects();
        StopChannelOutputThread();
        sequence = nullptr;
        engine.reset();
    }

    static std::unique_ptr<PlaylistEntryBase> entry(const std::string& json) {
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        auto made = PlaylistEntryFactory::Instance().Create("effect", nullptr, nullptr);
        EXPECT_EQ(made->Init(config), 1) << json;
        return made;
    }

    std::unique_ptr<Sequence> engine;
};

TEST_F(EffectEntryTest, FinishesOnItsFirstTickAndTheEffectRunsOn) {
    // The outcome is the same for all three values: even a blocking entry is finished by one
    // Process(), while its effect stays in the running list.
    for (const char* blocking : {"0", "1", "true"}) {
        SCOPED_TRACE(blocking);
        auto e = entry(std::string(R"({"effectName": "glow", "startChannel": 11, "repeat": 1, "blocking": )") +
                       blocking + "}");
        ASSERT_EQ(e->StartPlaying(), 1);
        EXPECT_EQ(e->IsPlaying(), 1);
        e->Process();
        EXPECT_EQ(e->IsFinished(), 1);

        const Json::Value running = GetRunningEffectsJson();
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0]["name"].asString(), "glow");
        EXPECT_EQ(running[0]["startChannel"].asInt(), 11);
        EXPECT_TRUE(running[0]["repeat"].asBool());
        // Without this the next round would find two effects running and fail the size check.
        EXPECT_TRUE(StopEffect("glow"));
    }
}

TEST_F(EffectEntryTest, StopEndsOnlyABlockingEntryBeforeItsFirstTick) {
    struct Case {
        const char* json;
        // What IsPlaying() gives between Stop() and the next Process().
        int playingAfterStop;
    };
    const Case cases[] = {
        {R"({"effectName": "glow", "repeat": 1})", 1},
        {R"({"effectName": "glow", "repeat": 1, "blocking": 1})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto e = entry(c.json);
        ASSERT_EQ(e->StartPlaying(), 1);
        EXPECT_EQ(e->Stop(), 1);
        EXPECT_EQ(e->IsPlaying(), c.playingAfterStop);
        // The entry without `blocking` ignored the Stop() and needs this tick to finish; the
        // blocking one must simply stay finished.
        e->Process();
        EXPECT_EQ(e->IsFinished(), 1);
        EXPECT_TRUE(IsEffectRunning()) << "the entry never stops its effect";
        EXPECT_TRUE(StopEffect("glow"));
    }
}

TEST_F(EffectEntryTest, AnEffectThatCannotStartFinishesTheEntry) {
    auto e = entry(R"({"effectName": "missing"})");
    // No tick is needed here: the failed start itself finishes the entry.
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_FALSE(IsEffectRunning());

    // Built directly, because entry() expects Init() to succeed.
    PlaylistEntryEffect nameless(nullptr, nullptr);
    EXPECT_EQ(nameless.Init(Json::Value(Json::objectValue)), 0);
    EXPECT_TRUE(log.contains("Missing effectName entry"));
}

TEST_F(EffectEntryTest, ReportsItsSettingsWithTheirDefaults) {
    // `startChannel` and `repeat` are left out and come back as 0; the JSON true comes back as the
    // integer 1.
    const Json::Value reported = entry(R"({"type": "effect", "effectName": "glow", "blocking": true})")->GetConfig();
    EXPECT_EQ(reported["effectName"].asString(), "glow");
    EXPECT_EQ(reported["startChannel"].asInt(), 0);
    EXPECT_EQ(reported["repeat"].asInt(), 0);
    EXPECT_EQ(reported["blocking"].asInt(), 1);
}

} // namespace
