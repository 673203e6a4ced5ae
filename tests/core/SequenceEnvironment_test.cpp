// The frame pipeline reaches the rest of the daemon only through its
// environment: here a fake that records every call.

#include "SequenceTestSupport.h"

namespace seqtest {
namespace {

using Calls = std::vector<std::string>;

using SequenceEnvironmentSeam = SequenceTest;

// Sets what the fake answers, drives the engine, and compares the strings the fake recorded.
// Presets and sync messages go to one ordered list and per-frame calls to another; taking a list
// empties it, so a comparison covers only what came since the last take. The engine is built on
// the first seq() and reads the fake's atomic flags at call time, so a flag may change while the
// engine lives. Most tests make the calls from the test thread; the last one polls for what the
// real output thread does.
TEST_F(SequenceEnvironmentSeam, StartAndStopReachPresetsAndSyncInOrder) {
    writeSequence("show.vseq", 16, 10, 25);
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "sending sync" : "not sending sync");
        fake.sendingSync = sending;
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
        ASSERT_TRUE(seq().StartSequence());
        seq().CloseSequenceFile();
        // The whole list is compared, so an extra, lost or reordered event fails too. With sync
        // on, the sync start and stop each come before their preset, and blanking comes last.
        const Calls expected = sending ? Calls{"sync open show.vseq", "sync start show.vseq",
                                               "SEQUENCE_STARTED show.vseq", "sync stop show.vseq",
                                               "SEQUENCE_STOPPED show.vseq", "sync blank"}
                                       : Calls{"SEQUENCE_STARTED show.vseq", "SEQUENCE_STOPPED show.vseq"};
        EXPECT_EQ(takeEvents(), expected);
    }
}

TEST_F(SequenceEnvironmentSeam, RemoteFallbackAnnouncesTheFileAskedFor) {
    fake.mode = REMOTE_MODE;
    fake.sendingSync = true;
    // Only the fallback exists on disk, so opening missing.vseq can return 1 only by falling back
    // to it.
    writeSequence("fallback.vseq", 16, 10, 25);
    ASSERT_EQ(seq().OpenSequenceFile("missing.vseq", 0, -1), 1);
    ASSERT_TRUE(seq().StartSequence());
    // The open message keeps the requested name, while the start message and the preset name the
    // file that really plays.
    EXPECT_EQ(takeEvents(), (Calls{"sync open missing.vseq", "sync start fallback.vseq",
                                   "SEQUENCE_STARTED fallback.vseq"}));
}

TEST_F(SequenceEnvironmentSeam, ProcessingCallsTheFrameHooksInOrder) {
    useFakeReader("show.vseq", 50);
    // Opened but never started: the hooks are reached by calling ProcessSequenceData directly.
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    struct Case {
        const char* what;
        bool effects, video, overlays, testing;
        Calls calls;
    };
    // The two plug-in hooks are expected in every row, first and last; the others appear only when
    // their flag is set.
    const Case cases[] = {
        {"plug-ins only", false, false, false, false, {"modifySequenceData 40", "modifyChannelData 40"}},
        {"everything but the tester",
         true,
         true,
         true,
         false,
         {"modifySequenceData 40", "overlayEffects", "processVideoOverlay 40", "applyOverlays",
          "modifyChannelData 40"}},
        {"video", false, true, false, false,
         {"modifySequenceData 40", "processVideoOverlay 40", "modifyChannelData 40"}},
        // Test patterns go over the overlays, and plug-ins see them last.
        {"everything",
         true,
         true,
         true,
         true,
         {"modifySequenceData 40", "overlayEffects", "processVideoOverlay 40", "applyOverlays", "overlayTestData",
          "modifyChannelData 40"}},
        {"tester", false, false, false, true, {"modifySequenceData 40", "overlayTestData", "modifyChannelData 40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.effectRunning = c.effects;
        fake.overlayingVideo = c.video;
        fake.overlaysActive = c.overlays;
        fake.channelTesting = c.testing;
        // Drops what earlier calls recorded, so the list below holds a single pass.
        fake.takeFrameCalls();
        seq().ProcessSequenceData(40);
        EXPECT_EQ(fake.takeFrameCalls(), c.calls);
    }
}

TEST_F(SequenceEnvironmentSeam, OutputNeededByItsInputs) {
    struct Case {
        const char* what;
        bool overlays, testing, bridge, effect, video;
        OutputRequests requests;  // alwaysTransmit, forced, effectsAndVideo
        bool needed;
        // The result for a null engine: true only in the alwaysTransmit and forced rows, since the
        // other inputs count only with an engine.
        bool neededWithoutEngine;
    };
    // The effect and video rows come in pairs that differ only in effectsAndVideo. The last row
    // shows that this flag alone, with nothing running, does not ask for output.
    const Case cases[] = {
        {"nothing", false, false, false, false, false, {false, false, false}, false, false},
        {"pixel overlays", true, false, false, false, false, {false, false, false}, true, false},
        {"channel tester", false, true, false, false, false, {false, false, false}, true, false},
        {"bridge data", false, false, true, false, false, {false, false, false}, true, false},
        {"alwaysTransmit", false, false, false, false, false, {true, false, false}, true, true},
        {"forced", false, false, false, false, false, {false, true, false}, true, true},
        {"effect, main loop", false, false, false, true, false, {false, false, false}, false, false},
        {"effect, output thread", false, false, false, true, false, {false, false, true}, true, false},
        {"video, main loop", false, false, false, false, true, {false, false, false}, false, false},
        {"video, output thread", false, false, false, false, true, {false, false, true}, true, false},
        {"output thread, nothing running", false, false, false, false, false, {false, false, true}, false, false},
    };
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.overlaysActive = c.overlays;
        fake.channelTesting = c.testing;
        fake.effectRunning = c.effect;
        fake.overlayingVideo = c.video;
        // The fake clock stands still, so bridge data from an earlier row would never run out by
        // itself. It has to be cleared here for the later rows that expect false.
        seq().BlankSequenceData(true);
        if (c.bridge) {
            seq().SetBridgeData(data, 0, 8, fake.clockMs + 1000);
        }
        EXPECT_EQ(OutputNeeded(&seq(), c.requests), c.needed);
        EXPECT_EQ(OutputNeeded(nullptr, c.requests), c.neededWithoutEngine);
    }
}

TEST_F(SequenceEnvironmentSeam, TheOutputThreadSendsPositionsThroughTheEnginesEnvironment) {
    // The output thread drives the global engine; it must never outlive it.
    struct DrivenEngine {
        explicit DrivenEngine(Sequence& engine) { sequence = &engine; }
        ~DrivenEngine() {
            // The thread must stop before the global pointer is cleared, or it could meet a null
            // engine in the middle of a pass. As a destructor this also runs when an ASSERT leaves
            // the test early, and before TearDown destroys the engine.
            StopChannelOutputThread();
            sequence = nullptr;
        }
    } driven(seq());
    fake.sendingSync = true;
    // 1000 frames of 10 ms last 10 s, well beyond the roughly one second of polling below, so the
    // file does not end first.
    useFakeReader("show.vseq", 1000, 10);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    ASSERT_TRUE(seq().StartSequence());
    bool positionSent = false;
    for (int i = 0; i < 500 && !positionSent; i++) {
        for (const std::string& call : fake.takeFrameCalls()) {
            // Compares only the start of the string, because the frame number that follows depends
            // on timing.
            positionSent = positionSent || call.rfind("sync position show.vseq ", 0) == 0;
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(positionSent);
}

} // namespace
} // namespace seqtest
