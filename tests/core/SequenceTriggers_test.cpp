// The presets and effects a sequence file names at its frames.

#include "SequenceTestSupport.h"

namespace seqtest {
namespace {

using Action = SequenceTriggers::Action;
using Kind = SequenceTriggers::Action::Kind;
using Events = std::vector<std::string>;

// Loads the headers into a fresh object and collects all that falls between frame -1 and frame
// 1000 in one call. Beginning at -1 brings frame 0 into the span, which the effect starting at 0
// in the first case depends on; 1000 lies past every frame used here.
std::vector<Action> collectAll(const std::vector<VSEQFile::VariableHeader>& headers) {
    SequenceTriggers triggers;
    triggers.load(headers);
    std::vector<Action> actions;
    triggers.collect(-1, 1000, actions);
    return actions;
}

TEST(SequenceTriggersHeaders, ReadInFileOrderAndOnlyWhatFits) {
    const auto intro = triggerHeader("FC", {{"Intro", {{10, 50}}}});
    const auto effect = triggerHeader("FE", {{"Fx", {{0, 99}}}});
    auto version2 = intro;
    // The first data byte holds the version. With 2 in it, an otherwise good header has to yield
    // no action.
    version2.data[0] = 2;
    const auto unknown = triggerHeader("FX", {{"Other", {{1, 2}}}});
    auto twoEntries = triggerHeader("FC", {{"A", {{1, 2}, {3, 4}}}, {"B", {{5, 6}}}});
    // Entry B fills the last 2 + 4 + 8 = 14 bytes, so taking those away leaves data ending with
    // A's second range. Taking 3 more leaves 5 of that range's 8 bytes, so only A's first range
    // can be read whole.
    const size_t cutInSecondRange = twoEntries.data.size() - /*B*/ (2 + 4 + 8) - 3;
    auto cutInRange = twoEntries;
    cutInRange.data.resize(cutInSecondRange);
    auto cutInName = twoEntries;
    // Drops the 12 bytes after B's name and one of the name's own two bytes. Both ranges of A stay
    // whole and must still act.
    cutInName.data.resize(twoEntries.data.size() - (4 + 8) - 1);

    // Expected actions stand in the order they fall due, whatever the order of the headers: Fx
    // starts at 0, Intro runs from 10 to 50, and Fx stops at 99.
    const struct {
        const char* what;
        std::vector<VSEQFile::VariableHeader> headers;
        std::vector<Action> actions;
    } cases[] = {
        {"both kinds",
         {intro, effect},
         {{Kind::StartEffect, "Fx"}, {Kind::Preset, "Intro"}, {Kind::Preset, "Intro_END"}, {Kind::StopEffect, "Fx"}}},
        {"other versions and codes are ignored", {version2, unknown}, {}},
        {"two ranges and two entries",
         {twoEntries},
         {{Kind::Preset, "A"}, {Kind::Preset, "A_END"}, {Kind::Preset, "A"}, {Kind::Preset, "A_END"},
          {Kind::Preset, "B"}, {Kind::Preset, "B_END"}}},
        {"a range cut short ends the header", {cutInRange}, {{Kind::Preset, "A"}, {Kind::Preset, "A_END"}}},
        {"an entry cut short ends the header",
         {cutInName},
         {{Kind::Preset, "A"}, {Kind::Preset, "A_END"}, {Kind::Preset, "A"}, {Kind::Preset, "A_END"}}},
        {"one frame: presets first, start before end",
         {triggerHeader("FE", {{"E", {{5, 5}}}}), triggerHeader("FC", {{"X", {{5, 5}}}, {"Y", {{5, 6}}}})},
         {{Kind::Preset, "X"}, {Kind::Preset, "X_END"}, {Kind::Preset, "Y"}, {Kind::StartEffect, "E"},
          {Kind::StopEffect, "E"}, {Kind::Preset, "Y_END"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collectAll(c.headers), c.actions) << c.what;
    }
}

using SequenceFrameTriggers = SequenceTest;

TEST_F(SequenceFrameTriggers, ActAtTheirFramesOfAFile) {
    auto later = triggerHeader("FC", {{"Later", {{3, 4}}}});
    later.data[0] = 2;
    // The file has 60 frames, so it stops at frame 59. The version 2 header between the two good
    // ones must neither act nor keep the one behind it from being read.
    writeSequence("show.vseq", 16, 60, 25,
                  {triggerHeader("FE", {{"Fx", {{0, 40}}}}), later, triggerHeader("FC", {{"Intro", {{10, 50}}}})});
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    EXPECT_EQ(playRecording(100), (Events{"0: SEQUENCE_STARTED show.vseq", "0: +Fx", "10: Intro show.vseq",
                                          "40: -Fx", "50: Intro_END show.vseq", "59: SEQUENCE_STOPPED show.vseq"}));
}

TEST_F(SequenceFrameTriggers, ActOnceForEachFramePassed) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    reader->headers = {triggerHeader("FC", {{"P", {{5, 8}}}}), triggerHeader("FE", {{"E", {{3, 5}}}})};
    // Holding back frame 6 leaves the passes after frame 5 with nothing newer to show.
    reader->hold(6);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    // Throws away the start event, so that the lists below hold triggers only.
    takeEvents();
    // Five passes show frames 0 to 4, and only the start of E at frame 3 lies among them.
    EXPECT_EQ(playRecording(5), (Events{"3: +E"}));
    ASSERT_TRUE(reader->waitUntilHeldIn(6));
    EXPECT_EQ(playRecording(3), (Events{"5: -E", "5: P show.vseq"}))
        << "effects change first, presets then go to the main thread; frame 5 acts once while the late reader "
           "makes it stay";
    // Pausing comes before the release; otherwise playback could move on as soon as frame 6
    // arrives.
    seq().ToggleSequencePause();
    reader->release(6);
    EXPECT_EQ(playRecording(3), Events{}) << "nor again while paused";
    seq().SingleStepSequenceBack();
    EXPECT_EQ(playRecording(2), Events{}) << "nor when a step back shows it once more";
    seq().SingleStepSequence();
    EXPECT_EQ(playRecording(1), Events{});
    seq().SingleStepSequence();
    EXPECT_EQ(playRecording(1), Events{});
    // The three late passes made playback leave out frames 7 to 9: the end
    // of P at frame 8 comes with frame 10.
    EXPECT_EQ(bufferFrame(), 10u);
    EXPECT_EQ(playRecording(1), (Events{"10: P_END show.vseq"}));
}

TEST_F(SequenceFrameTriggers, FramesJumpedOverActInOrder) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    reader->headers = {triggerHeader("FC", {{"A", {{3, 4}}}, {"B", {{6, 7}}}}), triggerHeader("FE", {{"E", {{2, 4}}}})};
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    takeEvents();
    EXPECT_EQ(pass(), 1u);
    // Only the start of the show has been played, so this jump passes all the triggers from frame
    // 2 to frame 7 at once. They are recorded at frame 10, the frame shown next. Both changes of E
    // come first, although A starts at 3 and E ends at 4, because presets reach the main thread
    // later; within each kind the frame order holds.
    seq().SeekSequenceFile(10);
    EXPECT_EQ(playRecording(2), (Events{"10: +E", "10: -E", "10: A show.vseq", "10: A_END show.vseq",
                                        "10: B show.vseq", "10: B_END show.vseq"}));
}

TEST_F(SequenceFrameTriggers, AJumpBackPlaysThoseFramesTriggersAgain) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    reader->headers = {triggerHeader("FC", {{"A", {{3, 4}}}})};
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    takeEvents();
    ASSERT_TRUE(passUntil(6));
    EXPECT_EQ(takeEvents(), (Events{"A show.vseq", "A_END show.vseq"}));
    // The target frame's own triggers act again, but not earlier ones: frame 4 ends A, while its
    // start at 3 is left out. The jump to 2 further down brings back both.
    seq().SeekSequenceFile(4);
    EXPECT_EQ(playRecording(3), (Events{"4: A_END show.vseq"}));
    seq().SeekSequenceFile(2);
    EXPECT_EQ(playRecording(4), (Events{"3: A show.vseq", "4: A_END show.vseq"}));
}

TEST_F(SequenceFrameTriggers, ClosingStopsTheEffectsTheFileStarted) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    // The ranges of Twice overlap, so it is started at 2 and again at 3 with neither range ended
    // by frame 10. Short is over at frame 4.
    reader->headers = {triggerHeader("FE", {{"Long", {{2, 50}}}, {"Short", {{3, 4}}}, {"Twice", {{2, 60}, {3, 70}}}})};
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    ASSERT_TRUE(passUntil(10));
    EXPECT_EQ(takeEvents(), (Events{"SEQUENCE_STARTED show.vseq", "+Long", "+Twice", "+Short", "+Twice", "-Short"}));
    seq().CloseSequenceFile();
    // Closing stops Twice once despite its two starts, leaves out Short, which has already ended,
    // and comes before the stop event.
    EXPECT_EQ(takeEvents(), (Events{"-Long", "-Twice", "SEQUENCE_STOPPED show.vseq"}));

    // A start position is not passed: nothing before it acts.
    ASSERT_TRUE(seq().StartSequence("show.vseq", 3));
    EXPECT_EQ(takeEvents(), (Events{"SEQUENCE_STARTED show.vseq"}));
    // The start frame itself does act: Short and the second range of Twice begin at 3. Long and
    // the first range of Twice begin at 2 and stay silent.
    EXPECT_EQ(playRecording(2), (Events{"3: +Short", "3: +Twice"}));
}

} // namespace
} // namespace seqtest
