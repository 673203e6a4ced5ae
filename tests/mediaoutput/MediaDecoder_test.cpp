/*
 * Opens small generated media files with MediaDecoder and checks the frames, times and audio byte
 * counts that come out, and that unreadable files give no decoder. A test opens a file, may
 * prefill and skip to an offset, then alternates decodeStep() with emptying the audio and video
 * buffers until endOfInput(). The numbered videos carry each frame's index in its pixels, so a
 * test can tell which frame it was given.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "TestMedia.h"
#include "support/RequireCapability.h"
#include "support/TempMediaDir.h"
#include "mediaoutput/MediaDecoder.h"
#include "support/CapturedLog.h"

namespace {

constexpr int FRAMES = 40;  // 1.6 s at 25 fps
constexpr int FRAME_MS = 40;
// 2 bytes for each of 2 channels make 4 bytes per sample frame, the factor in the byte counts
// below.
const AudioOutputFormat STEREO_16{44100, 2, 2, false};

class MediaDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program"); }

    // Decodes to the end without a device, so all audio counts as played.
    static void decodeAll(MediaDecoder& media) {
        media.audio().attach(nullptr, 0);
        while (!media.endOfInput()) {
            media.decodeStep();
            media.audio().topUp(media.endOfInput());
            media.video().pruneShown();
            // A time past that of any frame moves on to the newest one, so frames do not pile up
            // while the audio is decoded.
            media.video().advanceTo(INT64_MAX);
        }
        // The loop does not run at all when prefill() has already read the whole file, so what is
        // left is handed over here.
        media.audio().topUp(true);
    }

    TempMediaDir dir;
    RecordingVideoTarget model{32, 16};
};

TEST_F(MediaDecoderTest, VideoFramesComeInOrderAtTheirTimesInTheModelsSize) {
    struct Case {
        const char* file;
        bool audio;
    } cases[] = {{"v.mp4", false}, {"v.mkv", false}, {"v.mpg", false},
                 {"av.mp4", true},  {"av.mkv", true},  {"av.mpg", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        ASSERT_TRUE(TestMedia::NumberedVideo(path, FRAMES, c.audio));
        auto media = MediaDecoder::open(path, STEREO_16, 0, &model);
        ASSERT_TRUE(media);
        ASSERT_TRUE(media->hasVideo());
        EXPECT_EQ(media->hasAudio(), c.audio);
        media->prefill();
        // Each frame is due at its own time: looked for 1 ms after it, the
        // frame shown is that frame, the last one included.
        for (int k = 0; k < FRAMES; k++) {
            // Frame 3 is due at 3 * 40 = 120 ms and frame 4 at 160, so 121 must show frame 3.
            const int64_t at = int64_t(k) * FRAME_MS + 1;
            // Decodes ahead until three frames are held or the input ends, so the frame due now is
            // there before it is asked for.
            while (!media->endOfInput() && media->video().size() < 3) {
                media->decodeStep();
            }
            const VideoFrame* frame = media->video().advanceTo(at);
            ASSERT_NE(frame, nullptr);
            ASSERT_EQ(frame->pixels.size(), 32u * 16 * 3);
            EXPECT_EQ(RecordingVideoTarget::FrameNumber(frame->pixels.data(), 32, 16), k);
            EXPECT_NEAR(double(frame->timeMs), k * FRAME_MS, 1);
            media->video().pruneShown();
            media->decodeStep();
        }
        EXPECT_TRUE(media->endOfInput() || media->video().size() == 1);
        // mpg tells a length of one frame; the decoded frames correct it.
        EXPECT_NEAR(double(media->videoLengthMs()), FRAMES * FRAME_MS, FRAME_MS);
    }
}

TEST_F(MediaDecoderTest, StartOffsetWithoutAudioDropsFramesByTime) {
    const std::string path = dir.file("v.mkv");
    ASSERT_TRUE(TestMedia::NumberedVideo(path, FRAMES, false));
    auto media = MediaDecoder::open(path, STEREO_16, 0, &model);
    ASSERT_TRUE(media);
    media->prefill();
    media->skipTo(1000);
    // Time 0 would give frame 0 if skipTo() had not dropped the earlier ones. Frame 25 is due at
    // 25 * 40 = 1000 ms, so it is the first one left.
    const VideoFrame* first = media->video().advanceTo(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(RecordingVideoTarget::FrameNumber(first->pixels.data(), 32, 16), 25);
}

TEST_F(MediaDecoderTest, AudioIsConvertedToTheLastSampleAndSkippedBy64BitCounts) {
    const std::string path = dir.file("ramp.flac");
    ASSERT_TRUE(TestMedia::Ramp(path, 84.0));
    const int64_t total = 84 * 44100 * 4;
    // 1500 ms are 1.5 * 44100 = 66150 sample frames. For 83450 ms the product 83450 * 44100 =
    // 3,680,145,000 is beyond a 32-bit int before it is divided by 1000, so this case needs the
    // wider arithmetic.
    struct Case {
        int offsetMs;
        int64_t skipped;  // whole sample frames of the offset, 4 bytes each
    } cases[] = {{0, 0}, {1500, 66150 * 4}, {83450, 3680145 * 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsetMs);
        auto media = MediaDecoder::open(path, STEREO_16, 0, nullptr);
        ASSERT_TRUE(media);
        media->prefill();
        media->skipTo(c.offsetMs);
        // Skipped bytes count as handed over, which is why the total after decoding is the same
        // for every offset.
        EXPECT_EQ(media->audio().handedOver(), c.skipped);
        decodeAll(*media);
        EXPECT_EQ(media->audio().handedOver(), total);
    }
}

TEST_F(MediaDecoderTest, ResamplerWritesTheDevicesChannelCount) {
    // The layout asks for 8 channels, the device took 2: the buffer must be
    // filled as stereo (an overflow is what AddressSanitizer reports).
    const std::string path = dir.file("ramp.wav");
    ASSERT_TRUE(TestMedia::Ramp(path, 3.0));
    auto media = MediaDecoder::open(path, STEREO_16, 15, nullptr);
    ASSERT_TRUE(media);
    decodeAll(*media);
    // 529,200 bytes as stereo; 8 channels would make four times as many.
    EXPECT_EQ(media->audio().handedOver(), 3 * 44100 * 4);
}

TEST_F(MediaDecoderTest, UnreadableFilesGiveNoDecoder) {
    CapturedLog log;
    dir.write("empty.mp4", "");
    dir.write("text.mp4", "this is not a video\n");
    const std::string real = dir.file("real.mp4");
    ASSERT_TRUE(TestMedia::NumberedVideo(real, FRAMES, true));
    // Cut from a real video, so it starts like one but lacks nearly all of its content.
    dir.write("truncated.mp4", GetFileContents(real).substr(0, 200));
    for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4", "truncated.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MediaDecoder::open(dir.file(name), STEREO_16, 0, &model), nullptr);
    }
    EXPECT_TRUE(log.contains("Could not find suitable input stream in " + dir.file("text.mp4")));
}

} // namespace
