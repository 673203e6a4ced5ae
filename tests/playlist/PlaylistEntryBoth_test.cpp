// The sequence-and-media entry with generated media on SDL's disk driver and
// generated sequences on the daemon's own engine and output thread.

#include <atomic>
#include <memory>
#include <thread>

#include "FakePlaylistClock.h"
#include "MediaEntryTestSupport.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "daemon/DaemonWiring.h"
#include "playlist/PlaylistEntryBoth.h"
#include "support/CounterSequence.h"

namespace {

const char* const SEQUENCE_STATUS = "playlist/sequence/status";

// Gives each test its own sequence engine and publishes it through the global `sequence`, which
// the entries under test play on. The fixture owns the engine; the global is only a plain pointer
// to it.
class BothEntry : public MediaEntryTest {
protected:
    BothEntry() {
        MarkMainThread();
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        sequence = engine.get();
    }
    ~BothEntry() override {
        // The order matters: the output thread is stopped first, then the global pointer is
        // cleared, and only then is the engine destroyed, so nothing can follow the pointer to a
        // dead engine.
        StopChannelOutputThread();
        sequence = nullptr;
        engine.reset();
    }

    // A counter-pattern file of 8 channels at 20 ms a frame.
    void writeSequence(const std::string& name, int milliseconds) {
        // The frame count is an integer division, so 400 ms gives 20 frames and a length that
        // isn't a multiple of 20 is cut short. An ASSERT failing here leaves only this helper, not
        // the calling test.
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/" + name), 8, uint32_t(milliseconds / 20), 20));
    }

    std::unique_ptr<Sequence> engine;
};

TEST_F(BothEntry, EndsWithTheShorterHalfAndReportsTheSequencesFigures) {
    struct Case {
        const char* what;
        double mediaSeconds;
        int sequenceMs;
    };
    // The two cases mirror each other, so either half gets to be the one that ends the entry. The
    // shorter half lasts 2 s in both, which is why one expected length serves them.
    const Case cases[] = {{"the media ends first", 2.0, 3000}, {"the sequence ends first", 3.0, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), c.mediaSeconds));
        writeSequence("show.vseq", c.sequenceMs);
        auto e = entry<PlaylistEntryBoth>(R"({"type": "both", "sequenceName": "show.vseq", "mediaName": "ramp.wav"})");
        EXPECT_EQ(e->GetLengthInMS(), 2000u);

        ASSERT_EQ(e->StartPlaying(), 1);
        EXPECT_EQ(mediaOutputStatus.status, 1);
        EXPECT_TRUE(engine->IsSequenceRunning());
        const Json::Value status = e->GetMqttStatus();
        EXPECT_EQ(status["type"].asString(), "both");
        // The total comes from the sequence even when the media is shorter: 3 s in the first case,
        // although the entry as a whole lasts 2 s.
        EXPECT_EQ(status["secondsTotal"].asInt(), c.sequenceMs / 1000);
        EXPECT_EQ(status["sequenceName"].asString(), "show.vseq");
        EXPECT_EQ(status["mediaName"].asString(), "ramp.wav");

        // What each half had reached before the tick that ended the entry.
        int sequenceMs = 0;
        float mediaSeconds = 0;
        // The callback only takes samples and never asks for an early stop, so the loop goes on
        // until the entry finishes. The figures have to be taken while it plays, since the
        // engine's status is cleared at the end.
        ASSERT_TRUE(tick(*e, [&] {
            sequenceMs = engine->GetStatusSnapshot().msElapsed;
            mediaSeconds = mediaOutputStatus.mediaSeconds;
            return false;
        }));
        EXPECT_EQ(e->IsFinished(), 1);
        // With 2 s of media against a 3 s sequence, the media must get past 1.8 s while the
        // sequence stays below 2500 ms. The other way round, the 3 s media must stay below 2.5 s.
        if (c.mediaSeconds < c.sequenceMs / 1000.0) {
            EXPECT_GT(mediaSeconds, 1.8f);
            EXPECT_LT(sequenceMs, c.sequenceMs - 500) << "the sequence was stopped";
        } else {
            EXPECT_LT(mediaSeconds, float(c.mediaSeconds) - 0.5f) << "the media was stopped";
        }
        EXPECT_FALSE(engine->IsSequenceRunning());
        EXPECT_TRUE(engine->GetStatusSnapshot().filename.empty());
        EXPECT_EQ(mediaOutputStatus.status, 0);
        const Strings seen = events.take();
        // Each half announces its end with an empty text on its own status topic. Other events may
        // lie between the two, and their order isn't checked here.
        EXPECT_NE(std::find(seen.begin(), seen.end(), RecordingEvents::text(MEDIA_STATUS, "")), seen.end());
        EXPECT_NE(std::find(seen.begin(), seen.end(), RecordingEvents::text(SEQUENCE_STATUS, "")), seen.end());
    }
}

// Covers a missing media name and a media file that doesn't exist. Either way the start succeeds
// and the sequence alone sets the length and the end.
TEST_F(BothEntry, MediaThatCannotBeUsedLeavesTheSequenceToPlayAlone) {
    writeSequence("short.vseq", 400);
    for (const char* json : {R"({"sequenceName": "short.vseq"})",
                             R"({"sequenceName": "short.vseq", "mediaName": "missing.wav"})"}) {
        SCOPED_TRACE(json);
        // A log for each case keeps the count of warnings below from including those of the case
        // before.
        CapturedLog caseLog("info;debug:Playlist");
        auto e = entry<PlaylistEntryBoth>(json);
        // The second round starts the same entry again, which shows that the media is tried anew
        // at each start and not given up for good after the first failure.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(e->StartPlaying(), 1);
            const Json::Value config = e->GetConfig();
            // Without usable media the "media" member repeats the report of the sequence half.
            EXPECT_EQ(config["media"], config["sequence"]);
            EXPECT_EQ(config["sequence"]["sequenceName"].asString(), "short.vseq");
            EXPECT_EQ(e->GetLengthInMS(), 400u);
            ASSERT_TRUE(tick(*e));
        }
        EXPECT_EQ(occurrences(caseLog.text(), "Skipping media playlist entry"), 2u) << "at every start";
        for (const std::string& event : events.take()) {
            EXPECT_EQ(event.find("playlist/media/"), std::string::npos) << event;
        }
    }
}

TEST_F(BothEntry, ASequenceThatCannotStartStopsTheMediaAndFinishes) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    auto e = entry<PlaylistEntryBoth>(R"({"sequenceName": "missing.vseq", "mediaName": "ramp.wav"})");
    // The media is opened before the sequence is tried, so a sequence that fails to start has to
    // take the media down again.
    EXPECT_EQ(e->StartPlaying(), 0);
    EXPECT_EQ(e->IsFinished(), 1);
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_TRUE(log.contains("Could not start sequence: missing.vseq"));
    const Strings seen = events.take();
    // Without this check the three-event ranges below could run past the end of the list.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(Strings(seen.begin(), seen.begin() + 3), published("ramp.wav")) << "opened";
    // The search begins after the three events of the opening, so only an announcement made later
    // can satisfy it.
    EXPECT_NE(std::find(seen.begin() + 3, seen.end(), RecordingEvents::text(MEDIA_STATUS, "")), seen.end())
        << "and closed again";

    PlaylistEntryBoth noSequence(nullptr, nullptr);
    Json::Value config;
    ASSERT_TRUE(LoadJsonFromString(R"({"mediaName": "ramp.wav"})", config));
    // Unlike the media name, the sequence name is required, and Init fails without it.
    EXPECT_EQ(noSequence.Init(config), 0);
    EXPECT_TRUE(log.contains("Missing sequenceName entry"));
}

TEST_F(BothEntry, WhenSendingSyncTheStartWaitsOutTheOpenDelayAfterOpeningBothHalves) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    writeSequence("show.vseq", 3000);
    FakePlaylistClock clock;
    clock.SetMS(10000);
    ScopedSetting delay("openStartDelay", 3000);
    SyncMaster master;
    ASSERT_TRUE(master.sending);

    auto e = entry<PlaylistEntryBoth>(R"({"sequenceName": "show.vseq", "mediaName": "ramp.wav"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    // The entry sleeps until 2 ms before the delay is out; the media's own
    // start waits the rest.
    EXPECT_EQ(clock.TakeSleeps(), (std::vector<uint64_t>{2998, 2}));
    e->Stop();

    using Type = SyncPacketType;
    std::vector<std::string> opensAndStarts;
    for (const std::string& packet : master.receiver.packets()) {
        for (Type type : {Type::SeqOpen, Type::SeqStart, Type::MediaOpen, Type::MediaStart}) {
            // A recorded packet begins with its type as a number. The space is part of the
            // comparison so that a type such as 1 can't match a packet whose type is 10.
            if (packet.starts_with(std::to_string(int(type)) + " ")) {
                opensAndStarts.push_back(packet);
            }
        }
    }
    // Both halves are opened before either is started. The media is opened first but started last.
    EXPECT_EQ(opensAndStarts, (std::vector<std::string>{
                                  SyncReceiver::packet(Type::MediaOpen, "ramp.wav"),
                                  SyncReceiver::packet(Type::SeqOpen, "show.vseq"),
                                  SyncReceiver::packet(Type::SeqStart, "show.vseq"),
                                  SyncReceiver::packet(Type::MediaStart, "ramp.wav"),
                              }));
}

TEST_F(BothEntry, PauseAndResumeTakeTheMediaFirst) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 3.0));
    writeSequence("show.vseq", 3000);
    SyncMaster master;
    ASSERT_TRUE(master.sending);
    auto e = entry<PlaylistEntryBoth>(R"({"sequenceName": "show.vseq", "mediaName": "ramp.wav"})");
    ASSERT_EQ(e->StartPlaying(), 1);
    // Plays on until 300 ms have passed, so that the elapsed time kept across the pause has a
    // known lower bound.
    ASSERT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 300; }));
    // Drops the events of the start, so that the next take returns just what the pause announced.
    events.take();

    e->Pause();
    EXPECT_TRUE(e->IsPaused());
    EXPECT_FALSE(engine->IsSequenceRunning());
    EXPECT_EQ(events.take(), published("")) << "the sequence half announces nothing at a pause";
    const uint64_t paused = e->GetElapsedMS();
    EXPECT_GE(paused, 300u);

    e->Resume();
    EXPECT_FALSE(e->IsPaused());
    EXPECT_TRUE(engine->IsSequenceRunning());
    // At a resume the media announces itself again with its three events, and the sequence follows
    // with its status.
    Strings expected = published("ramp.wav");
    expected.push_back(RecordingEvents::text(SEQUENCE_STATUS, "show.vseq"));
    EXPECT_EQ(events.take(), expected);
    e->Stop();

    // What the remotes were told, sync packets aside.
    using Type = SyncPacketType;
    std::vector<std::string> told;
    // Picks out the open, start and stop packets in the order received; what remains is the order
    // in which the halves acted.
    for (const std::string& packet : master.receiver.packets()) {
        for (Type type : {Type::SeqOpen, Type::SeqStart, Type::SeqStop, Type::MediaOpen, Type::MediaStart,
                          Type::MediaStop}) {
            if (packet.starts_with(std::to_string(int(type)) + " ")) {
                told.push_back(packet);
            }
        }
    }
    auto media = [](Type type) { return SyncReceiver::packet(type, "ramp.wav"); };
    auto show = [](Type type) { return SyncReceiver::packet(type, "show.vseq"); };
    // The first start interleaves the halves, with both opened before either is started. The
    // resume instead completes the media's open and start before it touches the sequence. The last
    // pair comes from the final Stop.
    EXPECT_EQ(told, (std::vector<std::string>{
                        media(Type::MediaOpen), show(Type::SeqOpen), show(Type::SeqStart), media(Type::MediaStart),
                        // The pause, then the resume: the media first each time.
                        media(Type::MediaStop), show(Type::SeqStop),
                        media(Type::MediaOpen), media(Type::MediaStart), show(Type::SeqOpen), show(Type::SeqStart),
                        media(Type::MediaStop), show(Type::SeqStop)}));
}

// Status readers (the API, MQTT) ask from their own threads while the
// playlist's thread plays, pauses, resumes and stops: a both entry, and a
// media entry on its own, without the both entry's lock around it.
TEST_F(BothEntry, StatusCanBeReadFromAnotherThreadWhilePlaying) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    writeSequence("show.vseq", 2000);
    for (const char* type : {"both", "media"}) {
        SCOPED_TRACE(type);
        // Creating the entry by its type name lets the same configuration and the same steps serve
        // both kinds through the base class.
        std::unique_ptr<PlaylistEntryBase> e = PlaylistEntryFactory::Instance().Create(type, nullptr, nullptr);
        Json::Value config;
        ASSERT_TRUE(LoadJsonFromString(R"({"sequenceName": "show.vseq", "mediaName": "ramp.wav"})", config));
        ASSERT_EQ(e->Init(config), 1);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        // The thread uses the entry and both atomics by reference, so it has to be joined before
        // any of them goes out of scope.
        std::thread reader([&] {
            while (!done) {
                e->GetConfig();
                e->GetMqttStatus();
                e->IsPaused();
                // The bound is loose, far above the 2 s of media. It is there for wildly wrong
                // readings, such as a difference that wrapped around.
                EXPECT_LE(e->GetElapsedMS(), 60000u);
                // Only an upper limit is checked, because the reader may ask before the start or
                // after the stop.
                EXPECT_LE(e->GetLengthInMS(), 2000u);
                reads++;
            }
        });
        // No ASSERT while the reader runs: it must be joined.
        EXPECT_EQ(e->StartPlaying(), 1);
        EXPECT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 200; }));
        e->Pause();
        e->Resume();
        EXPECT_TRUE(tick(*e, [&] { return e->GetElapsedMS() >= 400; }));
        e->Stop();
        // Waits until the reader has completed at least ten rounds, so a thread that was scheduled
        // late still does some reading before the test ends.
        while (reads < 10) {
            std::this_thread::yield();
        }
        // The flag has to be set before the join, or the reader would loop on and the join would
        // never return.
        done = true;
        reader.join();
    }
}

} // namespace
