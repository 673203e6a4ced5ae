// The sequence engine's channel buffer, opening, starting, closing,
// blanking, playback to real outputs and its published status.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "SequenceTestSupport.h"

namespace seqtest {
namespace {

using Events = std::vector<std::string>;

TEST(ChannelBufferMapping, HugePageMappingsAreWholePages) {
    // Lengths are rounded up: one byte takes a whole huge page, an exact page stays one page, and
    // the channel buffer with its spare bytes takes five.
    const std::pair<size_t, size_t> lengths[] = {
        {1, ChannelBuffer::HUGE_PAGE_BYTES},
        {ChannelBuffer::HUGE_PAGE_BYTES, ChannelBuffer::HUGE_PAGE_BYTES},
        {VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 5 * ChannelBuffer::HUGE_PAGE_BYTES},
    };
    for (const auto& [asked, mapped] : lengths) {
        EXPECT_EQ(ChannelBuffer::hugePageLength(asked), mapped) << asked;
    }

    const size_t bytes = VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> residency(1);
    uint8_t* lastPage = nullptr;
    {
        ChannelBuffer buffer(bytes);
        // A system may have no huge pages to give. The buffer then reports exactly the length
        // asked for, and the test accepts either outcome.
        const size_t expected = buffer.onHugePages() ? ChannelBuffer::hugePageLength(bytes) : bytes;
        ASSERT_EQ(buffer.mappedLength(), expected);
        // mincore needs an address on a page boundary, so this finds the start of the page holding
        // the last byte. With pages of 4096 and a length of 10000, 9999 / 4096 is 2, which gives
        // offset 8192.
        lastPage = buffer.data() + (expected - 1) / page * page;
        EXPECT_EQ(mincore(lastPage, page, residency.data()), 0) << "the whole length is mapped";
        EXPECT_EQ(buffer.data()[bytes - 1], 0);
    }
    // The buffer was destroyed at the end of the block. The old address is only asked about, never
    // read; ENOMEM means that nothing is mapped there, and errno is cleared so that an older value
    // cannot pass for it.
    errno = 0;
    EXPECT_EQ(mincore(lastPage, page, residency.data()), -1) << "the whole length is released";
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(SequenceTest, SpareBytesSurviveBlanking) {
    // The bytes behind the last channel hold a fixed pattern with 0xFF at index 4. They are
    // compared at the start, after the bridge merge and after blanking, so a write past the
    // channel limit shows up at the step that made it.
    const uint8_t spares[VYRD_SPARE_BYTES] = {0, 0, 0, 0, 0xFF, 0, 0, 0};
    EXPECT_EQ(memcmp(seq().seqData + VYRD_MAX_CHANNELS, spares, VYRD_SPARE_BYTES), 0);

    // An output on the last channels: blanking must stop at the channel limit.
    configureOutputs({{VYRD_MAX_CHANNELS - 16, 16}}, "last");
    memset(seq().seqData + VYRD_MAX_CHANNELS - 16, 0x55, 16);
    uint8_t bridged[32];
    memset(bridged, 0x66, sizeof(bridged));
    // The range starts 16 channels before the limit but is 32 long: the first 16 bytes must land
    // and the other 16 would overwrite the spare bytes.
    seq().SetBridgeData(bridged, VYRD_MAX_CHANNELS - 16, 32, fake.clockMs + 100);
    seq().ProcessSequenceData(0);
    EXPECT_EQ(seq().seqData[VYRD_MAX_CHANNELS - 1], 0x66);
    EXPECT_EQ(memcmp(seq().seqData + VYRD_MAX_CHANNELS, spares, VYRD_SPARE_BYTES), 0);

    seq().SendBlankingData();
    for (uint32_t c = VYRD_MAX_CHANNELS - 16; c < VYRD_MAX_CHANNELS; c++) {
        ASSERT_EQ(seq().seqData[c], 0) << c;
    }
    EXPECT_EQ(memcmp(seq().seqData + VYRD_MAX_CHANNELS, spares, VYRD_SPARE_BYTES), 0);
    EXPECT_FALSE(seq().hasBridgeData());
}

TEST_F(SequenceTest, RefusedOpensChangeNothingAndStartNothing) {
    captureLog();
    writeSequence("show.vseq", 16, 10, 25);
    media.write("sequences/empty.vseq", "");
    media.write("sequences/bad\x01name.vseq", "");
    writeSequence("running.vseq", 16, 50, 25);
    ASSERT_EQ(seq().OpenSequenceFile("running.vseq", 0, -1), 1);
    start();
    // Drops the start event of running.vseq, so that the later checks see only what the failing
    // opens cause.
    takeEvents();

    struct Case {
        std::string name;
        int startFrame;
        int startSecond;
        const char* logged;
    };
    // These are turned down by name alone, before the engine touches what is running. A file with
    // the control character in its name does exist, so its refusal is not a missing file; the log
    // shows that character as a question mark.
    const Case cases[] = {
        {"", 0, -1, "Empty Sequence Filename!"},
        {"../show.vseq", 0, -1, "Refusing sequence file name \"../show.vseq\""},
        {"sub/show.vseq", 0, -1, "Refusing sequence file name"},
        {"..", 0, -1, "Refusing sequence file name"},
        {"bad\x01name.vseq", 0, -1, "Refusing sequence file name \"bad?name.vseq\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(seq().OpenSequenceFile(c.name, c.startFrame, c.startSecond), 0);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        EXPECT_TRUE(seq().IsSequenceRunning("running.vseq")) << "a refused name leaves the running sequence alone";
    }
    EXPECT_TRUE(takeEvents().empty());

    // Files that cannot be played: the running one is closed first, then the
    // open fails and nothing reports a start.
    const Case unplayable[] = {
        {"missing.vseq", 0, -1, "Sequence file"},
        {"empty.vseq", 0, -1, "Error opening sequence file:"},
        {"show.vseq", 10, -1, "Cannot start sequence file"},
        {"show.vseq", 0, 1, "Cannot start sequence file"},  // second 1 is frame 40 of 10
    };
    for (const Case& c : unplayable) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seq().OpenSequenceFile(c.name, c.startFrame, c.startSecond), 0);
        EXPECT_NE(logText().find(c.logged), std::string::npos);
        EXPECT_FALSE(seq().IsSequenceRunning());
        EXPECT_EQ(seq().GetStatusSnapshot().filename, "");
        EXPECT_FALSE(seq().StartSequence());
        // StartSequence takes a frame but no second. The last case has start frame 0, which is
        // playable, so calling it there would start show.vseq instead of failing.
        if (c.startSecond < 0) {
            EXPECT_FALSE(seq().StartSequence(c.name, c.startFrame));
        }
    }
    // A single stop for four failed opens: only the first of them found a running sequence to
    // close.
    EXPECT_EQ(takeEvents(), (Events{"SEQUENCE_STOPPED running.vseq"}));
    EXPECT_TRUE(hasWarning("Sequence file " + media.file("sequences/missing.vseq") + " does not exist\n"));
}

TEST_F(SequenceTest, ReaderValuesThatCannotBePlayedAreRefused) {
    // A step of zero, a negative step and a file without frames, each with the other value in
    // order, so that every refusal has one cause.
    const std::pair<uint32_t, int> framesAndStep[] = {{10, 0}, {10, -5}, {0, 25}};
    for (const auto& [frames, stepTime] : framesAndStep) {
        SCOPED_TRACE(std::to_string(frames) + " frames of " + std::to_string(stepTime) + " ms");
        useFakeReader("odd.vseq", frames, stepTime);
        EXPECT_EQ(seq().OpenSequenceFile("odd.vseq", 0, -1), 0);
        // A start second is turned into a frame by way of the step time, so this call takes the
        // path on which a step of 0 would be a division by zero.
        EXPECT_EQ(seq().OpenSequenceFile("odd.vseq", 0, 2), 0);
        EXPECT_FALSE(seq().StartSequence());
        // With nothing opened the status stays at 20 frames a second, whatever step the refused
        // reader gave.
        EXPECT_EQ(seq().GetStatusSnapshot().refreshRate, 20.0f);
    }
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SequenceTest, ReopeningTheOpenedFileOpensNothingNew) {
    writeSequence("show.vseq", 16, 10, 25);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    // Asking for the file that is already open succeeds, but its start frame is ignored: the
    // buffer still holds frame 0, not 5.
    EXPECT_EQ(seq().OpenSequenceFile("show.vseq", 5, -1), 1);
    EXPECT_EQ(readerOpens, 1);
    EXPECT_EQ(bufferFrame(), 0u);
    EXPECT_FALSE(seq().IsSequenceRunning());
    EXPECT_TRUE(seq().StartSequence());
    EXPECT_TRUE(seq().IsSequenceRunning("show.vseq"));
}

TEST_F(SequenceTest, OpeningWhileAnotherRunsClosesItFirst) {
    writeSequence("first.vseq", 16, 10, 25);
    writeSequence("second.vseq", 16, 20, 50);
    ASSERT_EQ(seq().OpenSequenceFile("first.vseq", 0, -1), 1);
    start();
    pass();
    ASSERT_EQ(seq().OpenSequenceFile("second.vseq", 0, -1), 1);
    // The first sequence reports its stop during the second open. The second has no event yet,
    // because opening alone does not start it.
    EXPECT_EQ(takeEvents(), (Events{"SEQUENCE_STARTED first.vseq", "SEQUENCE_STOPPED first.vseq"}));
    Sequence::StatusSnapshot status = seq().GetStatusSnapshot();
    EXPECT_EQ(status.filename, "second.vseq");
    EXPECT_FALSE(status.running);
    // 20 frames of 50 ms make 1000 ms, and the output rate follows the new step: 1000 / 50 = 20 a
    // second.
    EXPECT_EQ(status.msDuration, 1000);
    EXPECT_EQ(status.stepTime, 50);
    EXPECT_EQ(GetChannelOutputRefreshRate(), 20.0f);
}

TEST_F(SequenceTest, StartPositionFromFrameOrSecond) {
    writeSequence("show.vseq", 16, 200, 25);
    // A start second of -1 means none is given. Otherwise the second wins over the frame: {5, 3}
    // starts at 3000 / 25 = 120, not at 5. A negative frame counts as 0.
    const struct {
        int startFrame;
        int startSecond;
        uint32_t firstFrame;
    } cases[] = {{0, -1, 0}, {5, -1, 5}, {-3, -1, 0}, {5, 3, 120}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.startFrame) + "/" + std::to_string(c.startSecond));
        // Without this close the next open would be a reopening of the same file, which keeps the
        // old position.
        seq().CloseSequenceFile();
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", c.startFrame, c.startSecond), 1);
        EXPECT_EQ(bufferFrame(), c.firstFrame);
        start();
        // Opening has already put the first frame in the buffer, so the first pass moves on to the
        // one after it.
        EXPECT_EQ(pass(), c.firstFrame + 1);
    }
    // StartSequence(name, frame) on a closed file opens, starts and moves there.
    seq().CloseSequenceFile();
    takeEvents();
    ASSERT_TRUE(seq().StartSequence("show.vseq", 150));
    EXPECT_EQ(takeEvents(), (Events{"SEQUENCE_STARTED show.vseq"}));
    EXPECT_EQ(bufferFrame(), 150u);
    EXPECT_EQ(pass(), 150u) << "the start frame is read once more after the move";
    EXPECT_EQ(pass(), 151u);
    // 200 frames are numbered 0 to 199. The failed move adds neither a stop nor a start event.
    EXPECT_FALSE(seq().StartSequence("show.vseq", 200)) << "past the last frame";
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SequenceTest, RemoteModeFallsBackAndPrefersTheHostsOwnFile) {
    fake.mode = REMOTE_MODE;
    SetSetting("HostName", "stage");
    writeSequence("fallback.vseq", 16, 10, 25);
    writeSequence("show.vseq", 16, 20, 25);
    writeSequence("show-stage.vseq", 16, 30, 25);

    // Three lengths tell the files apart, since the status keeps the name that was asked for: the
    // variant named after the host has 30 frames of 25 ms, 750 ms, where the plain file would give
    // 500.
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    EXPECT_EQ(seq().GetStatusSnapshot().filename, "show.vseq");
    EXPECT_EQ(seq().GetStatusSnapshot().msDuration, 750) << "the host's own variant";

    ASSERT_EQ(seq().OpenSequenceFile("missing.vseq", 0, -1), 1);
    EXPECT_EQ(seq().GetStatusSnapshot().filename, "fallback.vseq");
    EXPECT_EQ(seq().GetStatusSnapshot().msDuration, 250);
    // The missing name is resolved again and leads to the fallback that is already open, so the
    // start event and the status carry the fallback's name.
    ASSERT_TRUE(seq().StartSequence("missing.vseq", 0));
    EXPECT_TRUE(seq().IsSequenceRunning("fallback.vseq"));
    EXPECT_EQ(takeEvents().back(), "SEQUENCE_STARTED fallback.vseq");
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());

    // While the fallback could be opened, the missing file raised no warning. With it gone the
    // open fails, and the warning names the file that was asked for.
    std::filesystem::remove(media.file("sequences/fallback.vseq"));
    EXPECT_EQ(seq().OpenSequenceFile("gone.vseq", 0, -1), 0);
    EXPECT_TRUE(hasWarning("Sequence file " + media.file("sequences/gone.vseq") + " does not exist\n"));
}

TEST_F(SequenceTest, PlaysAFileOfTheToolToTheOutputsWithItsPresetsAndEffects) {
    const uint32_t channels = 1536;
    const uint32_t frames = 400;
    const std::string path = media.file("sequences/show.vseq");
    pid_t tool = SpawnProgram(VYR_BIN_DIR "/vseq",
                              {"vseq", "create", path, "--channels", "1536", "--frames", "400", "--step", "25",
                               "--pattern", "counter", "--fc", "Intro:10:50", "--fe", "Snow:0:99"});
    int status = -1;
    // The file must be complete before it is opened, so the test waits for the program to end and
    // checks that it succeeded.
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Two outputs over the channels; each sees its own channels of every frame.
    configureOutputs({{0, 768}, {768, 768}}, "play");
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    StopChannelOutputThread();  // so that the closing blank is sent from here
    // Each entry begins with a frame number. The preset Intro:10:50 starts at 10 and ends at 50,
    // the effect Snow:0:99 is switched on at 0 and off at 99, and the stop falls on 399, the last
    // of the 400 frames.
    EXPECT_EQ(playRecording(1000), (Events{"0: SEQUENCE_STARTED show.vseq", "0: +Snow", "10: Intro show.vseq",
                                           "50: Intro_END show.vseq", "99: -Snow",
                                           "399: SEQUENCE_STOPPED show.vseq"}));
    Sequence::StatusSnapshot playing = seq().GetStatusSnapshot();
    EXPECT_EQ(playing.filename, "");
    // The elapsed time outlives the close, unlike the file name: 400 frames of 25 ms are 10000 ms.
    EXPECT_EQ(playing.msElapsed, 10000);
    EXPECT_EQ(playing.msRemaining, 0);

    std::vector<uint8_t> frame(channels);
    std::vector<TestOutputRecord> sends;
    for (const TestOutputRecord& r : ReadTestOutputRecords(recordPath("play"))) {
        if (r.call == TestOutputCall::SendData) {
            sends.push_back(r);
        }
    }
    // Two outputs each receive 400 frames and one blank, 802 sends in all. Exact equality also
    // catches a frame sent twice.
    ASSERT_EQ(sends.size(), 2 * (frames + 1)) << "every frame, then the blank";
    for (uint32_t f = 0; f <= frames; f++) {
        if (f < frames) {
            // The default Pattern has to match the counter pattern named on the command line
            // above, or the checksums differ.
            vseq::fillPatternFrame(vseq::Pattern{}, f, frames, frame);
        } else {
            std::fill(frame.begin(), frame.end(), 0);
        }
        for (uint32_t output = 0; output < 2; output++) {
            // The outputs take turns within a frame, so frame 3 of the second output is entry 2 *
            // 3 + 1 = 7.
            const TestOutputRecord& r = sends[2 * f + output];
            ASSERT_EQ(r.startChannel, 768u * output);
            ASSERT_EQ(r.checksum, TestOutputChecksum(frame.data() + r.startChannel, 768)) << "frame " << f;
        }
    }
}

TEST_F(SequenceTest, ClosingBlanksByModePlayerSettingAndEffects) {
    struct Case {
        VyrMode mode;
        int player;
        const char* blankBetween;
        bool effect;
        bool blanks;
    };
    // In player mode with player status 0, closing blanks unless an effect runs. With status 1 the
    // setting decides, and in the last player row it blanks even though an effect runs. The two
    // remote rows differ in the setting alone.
    const Case cases[] = {
        {PLAYER_MODE, 0, "0", false, true},  {PLAYER_MODE, 1, "0", false, false}, {PLAYER_MODE, 1, "1", false, true},
        {PLAYER_MODE, 0, "0", true, false},  {PLAYER_MODE, 1, "1", true, true},   {REMOTE_MODE, 0, "0", false, false},
        {REMOTE_MODE, 0, "1", false, true},  {BRIDGE_MODE, 0, "0", false, true},  {MASTER_MODE, 1, "0", false, false},
    };
    useFakeReader("show.vseq", 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(getVyrmodeStr(c.mode) + " player " + std::to_string(c.player) + " blank " + c.blankBetween +
                     (c.effect ? " effect" : ""));
        fake.mode = c.mode;
        SetSetting("blankBetweenSequences", c.blankBetween);
        fake.playerStatus = c.player;
        fake.effectRunning = c.effect;
        // Starting at frame 3 leaves something other than zeros in the buffer; from a blank buffer
        // the check after the close would prove nothing.
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 3, -1), 1);
        ASSERT_FALSE(bufferBlank());
        seq().CloseSequenceFile();
        EXPECT_EQ(bufferBlank(), c.blanks);
    }
}

TEST_F(SequenceTest, IdleOutputPassesBlankByTheIdleRules) {
    struct Case {
        VyrMode mode;
        int player;
        const char* blankBetween;
        int firstBlankingPass;  // 0: never within 10 passes
    };
    // A remote waits until the seventh idle pass unless the setting asks for blanking, which makes
    // it the first. A player with status 0 blanks at once, while one with status 1 and a bridge
    // leave the buffer alone.
    const Case cases[] = {
        {REMOTE_MODE, 0, "0", 7}, {REMOTE_MODE, 0, "1", 1}, {PLAYER_MODE, 0, "0", 1},
        {PLAYER_MODE, 1, "0", 0}, {BRIDGE_MODE, 0, "0", 0},
    };
    useFakeReader("show.vseq", 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(getVyrmodeStr(c.mode) + " player " + std::to_string(c.player) + " blank " + c.blankBetween);
        fake.mode = c.mode;
        SetSetting("blankBetweenSequences", c.blankBetween);
        fake.playerStatus = c.player;
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
        start();
        pass();  // a pass while running resets the idle count
        fake.playerStatus = 1;  // the close itself leaves the frame
        SetSetting("blankBetweenSequences", "0");
        seq().CloseSequenceFile();
        // The setting and player status under test come back only after the close, so that they
        // act on the idle passes and not on the close.
        SetSetting("blankBetweenSequences", c.blankBetween);
        fake.playerStatus = c.player;
        int blankedAt = 0;
        for (int p = 1; p <= 10 && !blankedAt; p++) {
            // The mark is written anew before each pass, so a blank buffer afterwards is the work
            // of that very pass.
            memset(seq().seqData + 4, FRAME_MARK, 4);
            seq().ReadSequenceData(false);
            if (bufferBlank()) {
                blankedAt = p;
            }
        }
        EXPECT_EQ(blankedAt, c.firstBlankingPass);
    }
}

TEST_F(SequenceTest, ProcessingAgainStartsFromTheRawFrame) {
    useFakeReader("show.vseq", 50);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 7, -1), 1);
    seq().ProcessSequenceData(0);
    seq().seqData[0] = 0xEE;  // as an overlay draws into the processed frame
    // The second run has to fetch the frame from the untouched raw data. If it worked on its own
    // earlier result, the 0xEE would stay in the buffer.
    seq().ProcessSequenceData(0);
    EXPECT_EQ(bufferFrame(), 7u);
}

TEST_F(SequenceTest, StatusIsPublishedWholeToOtherThreads) {
    // Names longer than any short-string buffer, so that a torn read would show.
    const std::string first(40, 'a');
    const std::string second(60, 'b');
    writeSequence(first + ".vseq", 16, 30, 20);
    writeSequence(second + ".vseq", 16, 40, 25);
    // Shared between the reading thread and the test, hence atomic; the status itself is reached
    // only through GetStatusSnapshot.
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> seen{0};
    Sequence& engine = seq();  // made before the reading thread needs it
    std::thread api([&] {
        while (!done) {
            Sequence::StatusSnapshot status = engine.GetStatusSnapshot();
            bool knownName = status.filename.empty() || status.filename == first + ".vseq" ||
                             status.filename == second + ".vseq";
            // Holds for every snapshot, also between two sequences. The files last 600 and 1000
            // ms, so times mixed from both would break the sum.
            if (!knownName || status.msRemaining != status.msDuration - status.msElapsed) {
                inconsistent++;
            }
            seen++;
        }
    });
    for (int round = 0; round < 3; round++) {
        for (const std::string& name : {first, second}) {
            ASSERT_EQ(seq().OpenSequenceFile(name + ".vseq", 0, -1), 1);
            start();
            for (int p = 0; p < 10; p++) {
                pass();
            }
        }
    }
    Sequence::StatusSnapshot status = seq().GetStatusSnapshot();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.filename, second + ".vseq");
    // Ten passes of 25 ms since the last start; the rounds before it do not add up.
    EXPECT_EQ(status.msElapsed, 250);
    EXPECT_EQ(status.msDuration, 1000);
    seq().CloseSequenceFile();
    done = true;
    api.join();
    // Shows that the thread took at least one snapshot; otherwise zero inconsistencies would mean
    // nothing.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(inconsistent, 0);
}

} // namespace
} // namespace seqtest
