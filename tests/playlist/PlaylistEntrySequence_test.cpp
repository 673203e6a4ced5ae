// The sequence entry against the daemon's own engine and output thread,
// with small generated sequence files.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "PlaylistTestSupport.h"
#include "RecordingEvents.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/events.h"
#include "base/process.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "commands/Commands.h"
#include "playlist/PlaylistEntrySequence.h"
#include "support/CounterSequence.h"
#include "support/PresetRecorder.h"

namespace {

using namespace std::chrono_literals;

const char* const STATUS = "playlist/sequence/status";
const char* const TOTAL = "playlist/sequence/secondsTotal";

// Shorthand for the recorded form of a text event, so expected events can be compared with what
// events.take() returns.
std::string text(const char* topic, const std::string& value) {
    return RecordingEvents::text(topic, value);
}
std::string number(const char* topic, int value) {
    return RecordingEvents::number(topic, value);
}

// Gives each test its own engine, an event recorder and a preset recorder, and hooks them into the
// process-wide objects. The destructor has to undo this, because those objects outlive the
// fixture.
class SequenceEntryTest : public PlaylistTest {
protected:
    SequenceEntryTest() {
        MarkMainThread();
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        // The global pointer only borrows the engine; the unique_ptr owns it. The destructor
        // therefore clears the global before it resets the owner.
        sequence = engine.get();
        Events::AddEventHandler(&events);
        // The callback captures this, so the command must be gone before the fixture's members
        // are. Cleanup in the destructor takes care of that. The lock is there because presets can
        // also be triggered away from the test's thread.
        CommandManager::INSTANCE.addCommand(std::make_unique<PresetRecorder>([this](const std::string& preset) {
            std::lock_guard<std::mutex> guard(presetsLock);
            presets.push_back(preset);
        }));
        // The preset file has to be written before LoadPresets reads it.
        EXPECT_TRUE(WriteRecordingPresets(media.file("config/commandPresets.json"),
                                          {"SEQUENCE_STARTED", "SEQUENCE_STOPPED"}));
        EXPECT_TRUE(CommandManager::INSTANCE.LoadPresets());
    }
    ~SequenceEntryTest() override {
        // The output thread is stopped first, while the engine, the event handler and the commands
        // still exist, as it may use them until it ends.
        StopChannelOutputThread();
        Events::RemoveEventHandler(&events);
        CommandManager::INSTANCE.Cleanup();
        sequence = nullptr;
        engine.reset();
    }

    // A counter-pattern file of 8 channels in the sequences folder.
    void writeSequence(const std::string& name, uint32_t frames, int stepTime) {
        // A fatal assertion returns only from this helper, and needs it to return void. The
        // calling test goes on after a failure here.
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/" + name), 8, frames, stepTime));
    }

    // Returns the concrete type rather than the base, so that tests can also call PreparePlay,
    // Pause and Resume on it.
    std::unique_ptr<PlaylistEntrySequence> entry(const std::string& json) {
        auto made = std::make_unique<PlaylistEntrySequence>(nullptr, nullptr);
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        EXPECT_EQ(made->Init(config), 1) << json;
        return made;
    }

    // Ticks the entry as the playlist does, every 10 ms, for `duration` or
    // until it finishes.
    static void tick(PlaylistEntryBase& e, std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        // Ends early when the entry finishes, so the duration is an upper limit and callers must
        // check IsFinished themselves.
        while (std::chrono::steady_clock::now() < end && !e.IsFinished()) {
            e.Process();
            std::this_thread::sleep_for(10ms);
        }
    }

    // Presets triggered on the output thread (at the end of a file) run on
    // the main loop, as here.
    Strings takePresets() {
        // The timers are fired before the lock is taken: a preset run from here calls the
        // recorder, which locks the same mutex, and holding it already would deadlock.
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
        std::lock_guard<std::mutex> guard(presetsLock);
        // Hands over the recorded presets and leaves the list empty, so the next call returns only
        // newer ones.
        return std::exchange(presets, {});
    }
    Sequence::StatusSnapshot engineStatus() const { return engine->GetStatusSnapshot(); }

    std::unique_ptr<Sequence> engine;
    RecordingEvents events;
    std::mutex presetsLock;
    Strings presets;
};

TEST_F(SequenceEntryTest, InitNeedsATextSequenceName) {
    // A missing name and a name given as an array must both be refused.
    for (const char* json : {R"({"type": "sequence"})", R"({"type": "sequence", "sequenceName": ["a.vseq"]})"}) {
        PlaylistEntrySequence e(nullptr, nullptr);
        Json::Value config;
        ASSERT_TRUE(LoadJsonFromString(json, config));
        EXPECT_EQ(e.Init(config), 0) << json;
    }
    EXPECT_TRUE(log.contains("Missing sequenceName entry"));

    // The playlist builds it by type, whatever the case.
    auto built = PlaylistEntryFactory::Instance().Create("Sequence", nullptr, nullptr);
    ASSERT_TRUE(built);
    Json::Value config;
    ASSERT_TRUE(LoadJsonFromString(R"({"type": "Sequence", "sequenceName": "a.vseq", "timecode": "1:30"})", config));
    ASSERT_EQ(built->Init(config), 1);
    // The type is reported in lower case although the configuration said "Sequence". The elapsed
    // time is left out, because the engine is not playing this entry's file.
    const Json::Value reported = built->GetConfig();
    EXPECT_EQ(reported["type"].asString(), "sequence");
    EXPECT_EQ(reported["sequenceName"].asString(), "a.vseq");
    EXPECT_EQ(reported["timecode"].asString(), "1:30");
    EXPECT_FALSE(reported.isMember("millisecondsElapsed"));
    EXPECT_EQ(built->IsFinished(), 0);
}

TEST_F(SequenceEntryTest, PlaysPublishesAndFollowsTheClockUntilStopped) {
    // 1200 frames of 25 ms make 30 000 ms, the length and the 30 seconds expected below.
    writeSequence("show.vseq", 1200, 25);
    auto e = entry(R"({"type": "sequence", "sequenceName": "show.vseq"})");
    EXPECT_EQ(e->GetLengthInMS(), 30000u) << "read from the file before the start";
    ASSERT_EQ(e->StartPlaying(), 1);
    EXPECT_EQ(e->IsPlaying(), 1);
    // Both events must already be there when StartPlaying returns, since no tick has run yet.
    EXPECT_EQ(events.take(), (Strings{text(STATUS, "show.vseq"), number(TOTAL, 30)}));
    EXPECT_EQ(takePresets(), Strings{"SEQUENCE_STARTED show.vseq"});
    EXPECT_TRUE(log.contains("Started Sequence, ID: show.vseq"));

    // A second into the show the output is at frame 40.
    tick(*e, 1000ms);
    // 1000 ms at 25 ms a frame is frame 40. The margin of 2 frames, 50 ms, allows for scheduling
    // on a real clock.
    EXPECT_NEAR(double(channelOutputFrame.load()), 40.0, 2.0);
    EXPECT_NEAR(double(e->GetElapsedMS()), 1000.0, 75.0);
    const Json::Value status = e->GetMqttStatus();
    EXPECT_EQ(status["sequenceName"].asString(), "show.vseq");
    EXPECT_EQ(status["secondsTotal"].asInt(), 30);
    EXPECT_EQ(status["secondsElapsed"].asInt(), 1);
    EXPECT_TRUE(e->GetConfig().isMember("millisecondsElapsed"));

    EXPECT_EQ(e->Stop(), 1);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_TRUE(engineStatus().filename.empty());
    // Stop closes the engine's file, and with it the elapsed time falls back to 0. Listeners get
    // empty texts for both topics, not a number.
    EXPECT_EQ(e->GetElapsedMS(), 0u);
    EXPECT_EQ(events.take(), (Strings{text(STATUS, ""), text(TOTAL, "")}));
    EXPECT_EQ(takePresets(), Strings{"SEQUENCE_STOPPED show.vseq"});
}

TEST_F(SequenceEntryTest, ASequenceShorterThanASecondPlaysToItsEnd) {
    // 20 frames of 10 ms last 200 ms, which is 0 whole seconds. The total is published as 0, and
    // this must not be taken for a sequence without any length.
    writeSequence("short.vseq", 20, 10);
    auto e = entry(R"({"sequenceName": "short.vseq"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    // The 3 seconds are only a limit; the loop leaves as soon as the end of the file finishes the
    // entry.
    tick(*e, 3000ms);
    EXPECT_EQ(e->IsFinished(), 1) << "the engine's end of file finishes the entry";
    EXPECT_EQ(events.take(),
              (Strings{text(STATUS, "short.vseq"), number(TOTAL, 0), text(STATUS, ""), text(TOTAL, "")}));
    // The stop preset must come exactly once, even though the file ended by itself and nobody
    // called Stop.
    EXPECT_EQ(takePresets(), (Strings{"SEQUENCE_STARTED short.vseq", "SEQUENCE_STOPPED short.vseq"}));
}

TEST_F(SequenceEntryTest, PauseKeepsTheFrameAndResumeGoesOnFromIt) {
    // 400 frames of 50 ms make 20 seconds, and frame 210 lies at 210 * 50 = 10 500 ms.
    writeSequence("long.vseq", 400, 50);
    auto e = entry(R"({"sequenceName": "long.vseq"})");
    // 10 500 ms into the show.
    ASSERT_EQ(e->PreparePlay(210), 1);
    // The entry is paused straight after PreparePlay, without StartPlaying. The engine's file is
    // closed, so the position has to be kept by the entry itself.
    e->Pause();
    EXPECT_TRUE(e->IsPaused());
    EXPECT_TRUE(engineStatus().filename.empty());
    const Json::Value paused = e->GetMqttStatus();
    EXPECT_EQ(paused["millisecondsElapsed"].asInt(), 10500);
    EXPECT_EQ(paused["secondsElapsed"].asInt(), 10);
    // 9500 ms are left, cut to 9 whole seconds. Elapsed is cut as well, so 10 and 9 add up to one
    // less than the total of 20.
    EXPECT_EQ(paused["secondsRemaining"].asInt(), 9);
    EXPECT_EQ(paused["secondsTotal"].asInt(), 20);
    EXPECT_FALSE(e->GetConfig().isMember("millisecondsElapsed")) << "the engine has no file open";
    // Neither preparing nor pausing is announced; only the resume below publishes the name, and
    // without the total.
    EXPECT_TRUE(events.take().empty());

    e->Resume();
    EXPECT_FALSE(e->IsPaused());
    EXPECT_TRUE(engine->IsSequenceRunning());
    // At least, not exactly, 10 500: the engine is running again and may have moved on already.
    EXPECT_GE(engineStatus().msElapsed, 10500);
    EXPECT_EQ(events.take(), Strings{text(STATUS, "long.vseq")});
    // The clock continues from the paused frame.
    tick(*e, 500ms);
    // 500 ms are 10 frames of 50 ms, so the output goes from frame 210 to about 220. A restart
    // from the beginning would show about 10 instead.
    EXPECT_NEAR(double(channelOutputFrame.load()), 220.0, 2.0);
}

TEST_F(SequenceEntryTest, AFileThatDoesNotOpenIsNoStart) {
    auto e = entry(R"({"sequenceName": "missing.vseq"})");
    // The failed start leaves the entry finished, so a playlist can move on. No events and no
    // presets go out, as nothing ever played.
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(takePresets().empty());
    EXPECT_TRUE(log.contains("Error opening sequence missing.vseq"));
    EXPECT_FALSE(log.contains("Started Sequence, ID: missing.vseq"));
    EXPECT_EQ(e->GetLengthInMS(), 0u);

    // Created later, it is found on the next call.
    writeSequence("missing.vseq", 40, 25);
    // 40 frames of 25 ms make 1000 ms. The earlier 0 must not be remembered, or the new file would
    // not be noticed.
    EXPECT_EQ(e->GetLengthInMS(), 1000u);

    // A file gone while paused does not come back on resume either.
    ASSERT_EQ(e->StartPlaying(), 1);
    e->Pause();
    std::remove(media.file("sequences/missing.vseq").c_str());
    // Drops the events of the start, so that the next check sees only what the resume publishes.
    events.take();
    e->Resume();
    EXPECT_TRUE(events.take().empty());
    // The failed resume says nothing itself; the tick after it finishes the entry and publishes
    // the empty texts.
    e->Process();
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_EQ(events.take(), (Strings{text(STATUS, ""), text(TOTAL, "")}));
}

TEST_F(SequenceEntryTest, StopOfAnEntryThatNeverStartedClosesWhatTheEngineHasOpen) {
    writeSequence("other.vseq", 400, 25);
    // Opened on the engine directly, so no entry knows of this file and no events are published
    // for it.
    ASSERT_EQ(engine->OpenSequenceFile("other.vseq", 0, -1), 1);
    ASSERT_TRUE(engine->StartSequence());
    auto e = entry(R"({"sequenceName": "show.vseq"})");
    // The elapsed time is reported only while the engine has this entry's own file open, not
    // whenever it is running.
    EXPECT_FALSE(e->GetConfig().isMember("millisecondsElapsed")) << "another file runs";
    // Stop acts on the engine whichever file it plays, and announces the end like any other stop.
    EXPECT_EQ(e->Stop(), 1);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_TRUE(engineStatus().filename.empty());
    EXPECT_EQ(events.take(), (Strings{text(STATUS, ""), text(TOTAL, "")}));
}

TEST_F(SequenceEntryTest, AnEntryPreparedAheadStartsItsOwnFileAfterAnotherWasOpened) {
    writeSequence("show.vseq", 400, 25);
    writeSequence("other.vseq", 400, 25);
    auto e = entry(R"({"sequenceName": "show.vseq"})");
    ASSERT_EQ(e->PreparePlay(0), 1);
    // Opening another file replaces the one prepared above. StartPlaying must compare what the
    // engine holds with its own name, and not rely on having been prepared.
    ASSERT_EQ(engine->OpenSequenceFile("other.vseq", 0, -1), 1);
    ASSERT_EQ(e->StartPlaying(), 1);
    EXPECT_EQ(engineStatus().filename, "show.vseq");
    // Only the first event is compared: the name announced must be that of the entry's own file.
    EXPECT_EQ(events.take().front(), text(STATUS, "show.vseq"));
}

TEST_F(SequenceEntryTest, DisabledAndPlayOnceEntriesAreRefusedQuietly) {
    writeSequence("show.vseq", 400, 25);
    auto disabled = entry(R"({"sequenceName": "show.vseq", "enabled": 0})");
    // The refused start returns 0 and finishes the entry, the same outcome as for a file that does
    // not open.
    EXPECT_EQ(disabled->StartPlaying(), 0);
    EXPECT_EQ(disabled->IsFinished(), 1);
    EXPECT_TRUE(log.contains("sequence item disabled"));

    PlaylistEntrySequence once(nullptr, nullptr);
    Json::Value config;
    ASSERT_TRUE(LoadJsonFromString(R"({"sequenceName": "show.vseq"})", config));
    ASSERT_EQ(once.Init(config), 1);
    // With play-once set, the first start succeeds and counts; after the stop, a second one is
    // over the limit.
    once.SetPlayOnce(true);
    ASSERT_EQ(once.StartPlaying(), 1);
    ASSERT_EQ(once.Stop(), 1);
    // Clears what the first, permitted play recorded, so the checks at the end see only what the
    // refusals did.
    events.take();
    takePresets();
    EXPECT_EQ(once.StartPlaying(), 0);
    EXPECT_EQ(once.IsFinished(), 1);
    EXPECT_TRUE(log.contains("sequence item exceeds play count"));

    // Neither touched the engine or told anyone.
    EXPECT_TRUE(engineStatus().filename.empty());
    EXPECT_TRUE(events.take().empty());
    EXPECT_TRUE(takePresets().empty());
}

TEST_F(SequenceEntryTest, APlaylistPassesOverAnEntryWhoseFileIsMissing) {
    writeSequence("short.vseq", 20, 10);
    writePlaylist("show", R"({"name": "show", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "missing.vseq"},
        {"type": "sequence", "sequenceName": "short.vseq"}]})");
    Playlist playlist;
    // Loading succeeds although the first entry's file does not exist; that comes to light only
    // when the entry is started.
    ASSERT_EQ(playlist.Load("show"), 1);
    ASSERT_EQ(playlist.Start(), 1);
    // Process returns 0 once the playlist is done, which ends the loop. The 300 rounds, at least 3
    // seconds, only guard against a playlist that never ends.
    for (int i = 0; i < 300 && playlist.Process(); i++) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(playlist.getPlaylistStatus(), PLAYLIST_IDLE);
    // The missing file leaves no trace among the events or presets, so the short sequence is the
    // first thing a listener hears of.
    EXPECT_EQ(events.take(),
              (Strings{text(STATUS, "short.vseq"), number(TOTAL, 0), text(STATUS, ""), text(TOTAL, "")}));
    EXPECT_EQ(takePresets(), (Strings{"SEQUENCE_STARTED short.vseq", "SEQUENCE_STOPPED short.vseq"}));
}

} // namespace
