// The daemon plays a playlist of one sequence to the recording output: every
// frame reaches the output once, in order, at its time.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/CounterSequence.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputRecords.h"
#include "vseq/VSEQPatterns.h"

namespace {

constexpr uint32_t FRAMES = 400;
constexpr int STEP_MS = 25;
constexpr uint32_t CHANNELS = 16;

uint32_t expectedChecksum(uint32_t frame) {
    std::vector<uint8_t> channels(CHANNELS);
    vseq::fillPatternFrame(vseq::Pattern{}, frame, FRAMES, channels);
    return TestOutputChecksum(channels.data(), CHANNELS);
}

TEST(ChannelOutputThreadDaemon, PlaysASequencePlaylistFrameByFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized daemon reads frames too slowly for a 25 ms step, and a
    // late reader rightly skips frames; the timing holds only unsanitized.
    GTEST_SKIP() << "frame timing is checked in the unsanitized build";
#endif
    TempMediaDir media;
    media.write("settings", DaemonProcess::syncPortSetting());
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), CHANNELS, FRAMES, STEP_MS));
    const std::string records = media.file("records.bin");
    media.write("config/co-other.json",
                R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1, "startChannel": 1, "channelCount": )" +
                    std::to_string(CHANNELS) + R"(, "recordFile": ")" + records + R"("}]})");
    media.write("playlists/show.json",
                R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");

    DaemonProcess daemon(media);
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist,ChannelOut"});
    ASSERT_TRUE(daemon.waitForLog("Playlist 'show' finished", 1, 30)) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("RunChannelOutputThread() completed", 1, 10)) << "the idle thread did not end";
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);

    const std::string log = daemon.log();
    EXPECT_NE(log.find("Started Sequence, ID: show.vseq"), std::string::npos);
    EXPECT_EQ(occurrences(log, "RunChannelOutputThread() starting"), 1u);

    // The frames as sent: the first word names the frame, the checksum
    // shows it carried that frame's data on every channel of the output.
    // Before the show the outputs may be blanked.
    const uint32_t blank = TestOutputChecksum(std::vector<uint8_t>(CHANNELS).data(), CHANNELS);
    std::vector<uint32_t> frames;
    std::vector<uint64_t> times;
    size_t wrongData = 0;
    std::string firstWrong;
    for (const TestOutputRecord& r : ReadTestOutputRecords(records)) {
        if (r.call != TestOutputCall::SendData || (frames.empty() && r.checksum == blank)) {
            continue;
        }
        if (r.checksum != expectedChecksum(r.firstWord) && wrongData++ == 0) {
            firstWrong = "frame " + std::to_string(frames.size()) + " (first word " + std::to_string(r.firstWord) + ")";
        }
        frames.push_back(r.firstWord);
        times.push_back(r.monotonicNs);
    }
    EXPECT_EQ(wrongData, 0u) << "first at " << firstWrong;
    // Up to the last frame, each frame once and in order; after it the
    // outputs only keep showing the last frame.
    ASSERT_GE(frames.size(), size_t(FRAMES));
    for (uint32_t f = 0; f < FRAMES; f++) {
        ASSERT_EQ(frames[f], f);
    }
    for (size_t i = FRAMES; i < frames.size(); i++) {
        EXPECT_EQ(frames[i], FRAMES - 1) << "send " << i << " after the end";
    }
    // Each frame within two frame periods of its time.
    for (uint32_t f = 1; f < FRAMES; f++) {
        const int64_t late = int64_t(times[f] - times[0]) - int64_t(f) * STEP_MS * 1000000;
        ASSERT_LT(std::abs(late), int64_t(2) * STEP_MS * 1000000) << "frame " << f;
    }
}

} // namespace
