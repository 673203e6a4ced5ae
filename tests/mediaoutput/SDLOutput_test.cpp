/*
 * Plays generated media through SDLOutput and compares what comes out with what went in: the
 * samples that SDL's disk driver writes to a file, and the numbered frames drawn into a video
 * target or a pixel overlay model. The test thread starts an output and calls Process until it
 * reports the end. Meanwhile a second thread stands in for the channel output and draws the frame
 * due at the position in the shared MediaOutputStatus. Drawing and reading samples go through
 * static calls, so those threads hold no output of their own. The disk file is read only after its
 * output is gone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "TestMedia.h"
#include "support/RequireCapability.h"
#include "support/TempMediaDir.h"
#include "base/files.h"
#include "base/warnings.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"
#include "support/CapturedLog.h"

namespace {

// A frame has 4 bytes, so a buffer is 8192 bytes, or about 46 ms at 44100 Hz. Positions and
// trailing silence can be off by that much.
constexpr int DEVICE_BUFFER_BYTES = 2048 * 4;  // the device takes 2048 stereo 16-bit frames at a time

// Plays through SDL's disk driver, which writes what the device plays into
// a file at real-time pace.
class SDLOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program");
        std::filesystem::create_directories(media.file("music"));
        std::filesystem::create_directories(media.file("videos"));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", diskFile.c_str(), 1);
    }

    // Processes the output as a media entry does until it reports the end.
    static void playToEnd(SDLOutput& output) {
        // The limit of 3000 rounds, at least 30 seconds of waiting, keeps an output that never
        // ends from hanging the test; the checks after the call then fail instead.
        for (int i = 0; i < 3000 && output.Process(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Where `expected` starts in the disk file. The device plays whole
    // buffers: before the media, and after its end, it plays silence.
    static size_t startOfMedia(const std::string& played, const std::string& expected) {
        // The bytes must appear in one unbroken run, so a sample lost, altered or inserted in the
        // middle makes the search fail.
        const size_t at = played.find(expected);
        if (at == std::string::npos) {
            // This records a failure but does not end the test, so callers check the returned
            // position before they use it.
            ADD_FAILURE() << "the media's samples are not in the played audio";
            return at;
        }
        EXPECT_EQ(played.substr(0, at).find_first_not_of('\0'), std::string::npos)
            << "something other than silence played before the media";
        return at;
    }

    TempMediaDir media;
    // Must follow the media directory, whose path its initializer uses.
    const std::string diskFile = media.file("tmp/disk.raw");
    // Shared by the outputs of a test and read by the drawing threads. As a member of the fixture
    // it outlives them all.
    MediaOutputStatus status;
};

TEST_F(SDLOutputTest, RampsPlayByteForByteToTheLastSample) {
    for (const char* name : {"ramp.wav", "ramp.flac"}) {
        SCOPED_TRACE(name);
        const std::string path = media.file(std::string("music/") + name);
        ASSERT_TRUE(TestMedia::Ramp(path, 1.0));
        {
            SDLOutput output(name, &status, "");
            // The length is already known once the output is made, before it starts.
            EXPECT_EQ(status.secondsRemaining, 1);
            ASSERT_EQ(output.Start(0), 1);
            EXPECT_EQ(status.status, 1);
            playToEnd(output);
            EXPECT_EQ(status.status, 0);
            EXPECT_NEAR(status.mediaSeconds, 1.0, 0.05);
        }
        // The inner block has destroyed the output by now, so nothing more is written to the file.
        const std::string played = GetFileContents(diskFile);
        const std::string expected = TestMedia::DecodedPcm(path, media.path());
        // One second of stereo 16-bit audio: 44100 frames of 4 bytes, 176400 bytes.
        ASSERT_EQ(expected.size(), 44100u * 4);
        const size_t at = startOfMedia(played, expected);
        ASSERT_NE(at, std::string::npos);
        // After the last sample only the rest of the device's last buffer.
        EXPECT_EQ(played.substr(at + expected.size()).find_first_not_of('\0'), std::string::npos);
        // If the media starts on a buffer boundary, its 176400 bytes fill 21 buffers and 4368
        // bytes of the next, which leaves 3824 bytes of silence. A whole buffer or more would mean
        // that the device ran on after the end.
        EXPECT_LT(played.size() - at - expected.size(), size_t(DEVICE_BUFFER_BYTES));
    }
}

TEST_F(SDLOutputTest, StartOffsetBeginsAtTheSampleDue) {
    const std::string path = media.file("music/long.wav");
    ASSERT_TRUE(TestMedia::Ramp(path, 84.0));
    const std::string expected = TestMedia::DecodedPcm(path, media.path());
    // The second offset is large on purpose: 44100 * 83450 is about 3.68 billion, more than a
    // signed 32-bit integer holds. The ramp of 84 seconds still has 0.55 seconds left from there.
    for (int offsetMs : {1500, 83450}) {
        SCOPED_TRACE(offsetMs);
        {
            SDLOutput output("long.wav", &status, "");
            ASSERT_EQ(output.Start(offsetMs), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            output.Process();
            // The position counts from the start of the media, not from the offset: after 300 ms,
            // an offset of 1500 gives about 1.8 seconds.
            EXPECT_NEAR(status.mediaSeconds, offsetMs / 1000.0 + 0.3, 0.1);
        }
        // Widened to 64 bits before multiplying. 1500 ms give frame 66150, and 83450 ms give frame
        // 3680145.
        const size_t firstFrame = size_t(int64_t(44100) * offsetMs / 1000);
        // Compares 8192 bytes, 2048 frames, from the frame due; only silence may come before them.
        const size_t at = startOfMedia(GetFileContents(diskFile), expected.substr(firstFrame * 4, 8192));
        EXPECT_NE(at, std::string::npos);
    }
}

// Lossy formats do not give back the exact samples, so the test measures the time between the
// first and the last byte that is not silence.
TEST_F(SDLOutputTest, CompressedAudioPlaysItsLength) {
    for (const char* name : {"sine.mp3", "sine.ogg", "sine.aac"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(TestMedia::Sine(media.file(std::string("music/") + name), 1.0));
        {
            SDLOutput output(name, &status, "");
            ASSERT_EQ(output.Start(0), 1);
            playToEnd(output);
        }
        const std::string played = GetFileContents(diskFile);
        const size_t first = played.find_first_not_of('\0');
        const size_t last = played.find_last_not_of('\0');
        ASSERT_NE(first, std::string::npos);
        // Divides by the bytes in a second, 176400; the tolerance of 0.05 seconds is 8820 bytes.
        EXPECT_NEAR(double(last - first) / (44100 * 4), 1.0, 0.05);
    }
}

// The channel output thread's part: draws the frame due at the media's
// position while the output plays.
class OverlayDriver {
public:
    // Starts drawing at once, looking every 5 ms. The status is held by reference and must outlive
    // this object.
    explicit OverlayDriver(MediaOutputStatus& status)
        : thread([this, &status] {
              while (!done) {
                  if (SDLOutput::IsOverlayingVideo()) {
                      SDLOutput::ProcessVideoOverlay(unsigned(status.mediaSeconds * 1000));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    // Sets the flag before joining; without it the loop would not end and the join would wait
    // forever.
    ~OverlayDriver() {
        done = true;
        thread.join();
    }

private:
    // Declared before the thread, so that the flag is initialised before the loop first reads it.
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST_F(SDLOutputTest, VideoIsDrawnFrameByFrameAndTheModelSwitchedBack) {
    constexpr int FRAMES = 40;
    struct Case {
        const char* name;
        bool audio;
        int modelState;
        std::vector<int> switches;  // a model that was off goes on, then off; one on stays on
    } cases[] = {{"v.mp4", false, 0, {1, 0}}, {"av.mkv", true, 1, {}}, {"av.mpg", true, 0, {1, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestMedia::NumberedVideo(media.file(std::string("videos/") + c.name), FRAMES, c.audio));
        // Lives outside the inner block because the output draws into it, and because its record
        // is read after the output is gone.
        RecordingVideoTarget model(32, 16, c.modelState);
        {
            // The last argument finds the model by name; here it checks the name asked for and
            // returns the recording target.
            SDLOutput output(c.name, &status, "Matrix", [&](const std::string& name) {
                EXPECT_EQ(name, "Matrix");
                return &model;
            });
            // Declared after the output and so destroyed before it: the drawing thread has ended
            // when the output goes away.
            OverlayDriver driver(status);
            ASSERT_EQ(output.Start(0), 1);
            EXPECT_TRUE(SDLOutput::IsOverlayingVideo());
            playToEnd(output);
            output.Stop();
            // Checked while the output still exists, so it is Stop and not the destructor that
            // ends the overlay.
            EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
        }
        // In order, from the first to the last. The audio position moves in
        // steps of the device's buffer, and a drawing thread kept waiting
        // for a core draws the frame due when it runs, so frames may be
        // passed over; most are drawn.
        const std::vector<int> drawn = model.drawn();
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.front(), 0);
        EXPECT_EQ(drawn.back(), FRAMES - 1);
        EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end())) << ::testing::PrintToString(drawn);
        // Counts distinct frames, since the same frame may be drawn more than once: at least 20 of
        // the 40.
        EXPECT_GE(std::set<int>(drawn.begin(), drawn.end()).size(), size_t(FRAMES / 2))
            << ::testing::PrintToString(drawn);
        EXPECT_EQ(model.switchedTo(), c.switches);
        EXPECT_EQ(model.blanks(), 1);
    }
}

TEST_F(SDLOutputTest, VideoReachesAPixelOverlayModelFoundByName) {
    constexpr int FRAMES = 20;
    ASSERT_TRUE(TestMedia::NumberedVideo(media.file("videos/v.mp4"), FRAMES, false));
    // Shared memory is named after the model: one name per test process.
    const std::string name = "Video-" + std::to_string(getpid());
    Json::Value config;
    config["Name"] = name;
    config["Type"] = "Channel";
    config["StartChannel"] = 1;
    // 32 by 16 pixels with 3 channels each, 1536 channels; the 16 strings below are the rows. The
    // size must agree with the one given to FrameNumber.
    config["ChannelCount"] = 32 * 16 * 3;
    config["StringCount"] = 16;
    config["StartCorner"] = "TL";
    PixelOverlayManager& overlays = PixelOverlayManager::INSTANCE;
    ASSERT_TRUE(overlays.addModel(config));
    PixelOverlayModel* model = overlays.getModel(name);
    ASSERT_NE(model, nullptr);

    // The output thread's part, reading the model after each frame it drew.
    std::vector<int> seen;
    std::atomic<bool> playing{true};
    {
        // No lookup is passed here, so the output has to find the model by its name itself.
        SDLOutput output("v.mp4", &status, name);
        ASSERT_EQ(output.Start(0), 1);
        std::thread outputThread([&] {
            while (playing) {
                if (SDLOutput::IsOverlayingVideo()) {
                    SDLOutput::ProcessVideoOverlay(unsigned(status.mediaSeconds * 1000));
                    int number = RecordingVideoTarget::FrameNumber(model->getModelData(), 32, 16);
                    // Takes a number only while the model is enabled and only when it changed, so
                    // neither a model that is off nor a frame seen twice adds an entry.
                    if (model->getState() == PixelOverlayState::Enabled && (seen.empty() || seen.back() != number)) {
                        seen.push_back(number);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        playToEnd(output);
        // The thread ends before Stop: it could otherwise read the model while it is being
        // blanked. The join also makes it possible to read the list of frames without a lock.
        playing = false;
        outputThread.join();
        output.Stop();
    }
    EXPECT_GE(seen.size(), size_t(FRAMES / 2)) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), FRAMES - 1);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled) << "the model was off before, and is again";
    const uint8_t* data = model->getModelData();
    EXPECT_TRUE(std::all_of(data, data + model->getChannelCount(), [](uint8_t b) { return b == 0; }))
        << "closing the media blanks the model";
    // The manager is process-wide, so the model is removed for the tests that follow.
    overlays.Cleanup();
}

TEST_F(SDLOutputTest, MediaThatCannotBePlayedFailsToStart) {
    CapturedLog log;
    const std::string real = media.file("videos/real.mp4");
    ASSERT_TRUE(TestMedia::NumberedVideo(real, 10, true));
    media.write("videos/text.mp4", "not a video\n");
    // Keeps the right extension and the real beginning of a video, but only its first 200 bytes.
    media.write("videos/truncated.mp4", GetFileContents(real).substr(0, 200));
    // Holds playable media, so its refusal is due to where it lies and not to its content.
    media.write("tmp/outside.wav", GetFileContents(real));
    // The last three names lead to that same file: by climbing out of a media folder, by its full
    // path, and by a path that begins in the videos folder but leaves it again.
    for (const std::string& name : {std::string("missing.mp4"), std::string("text.mp4"), std::string("truncated.mp4"),
                                    std::string("../tmp/outside.wav"), media.file("tmp/outside.wav"),
                                    media.file("videos/../tmp/outside.wav")}) {
        SCOPED_TRACE(name);
        SDLOutput output(name, &status, "");
        EXPECT_EQ(output.Start(0), 0);
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(output.Process(), 0);
    }
    EXPECT_TRUE(log.contains(media.file("videos/missing.mp4") + " does not exist!"));
    EXPECT_TRUE(log.contains("is not in the music or videos folder"));

    // A path into the videos folder is fine.
    SDLOutput output(media.file("videos/real.mp4"), &status, "");
    EXPECT_EQ(output.Start(0), 1);
}

TEST_F(SDLOutputTest, WithoutADeviceOnlyMediaWithVideoPlay) {
    // The folder does not exist, so the disk driver cannot open its file and there is no audio
    // device. SetUp sets the variable again for the next test.
    setenv("SDL_DISKAUDIOFILE", "/nonexistent/folder/disk.raw", 1);
    // Clears older warnings, so that the one found below belongs to this test.
    WarningHolder::RemoveAllWarnings();
    ASSERT_TRUE(TestMedia::Sine(media.file("music/sine.ogg"), 1.0));
    ASSERT_TRUE(TestMedia::NumberedVideo(media.file("videos/av.mkv"), 10, true));
    {
        SDLOutput output("sine.ogg", &status, "");
        EXPECT_EQ(output.Start(0), 0);
        EXPECT_EQ(status.status, 0);
    }
    bool warned = false;
    for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
        // Only the beginning is compared; the rest of the message is left open.
        warned |= warning.message().starts_with("Could not open audio device - ");
    }
    EXPECT_TRUE(warned);

    RecordingVideoTarget model(32, 16);
    SDLOutput output("av.mkv", &status, "Matrix", [&](const std::string&) { return &model; });
    OverlayDriver driver(status);
    ASSERT_EQ(output.Start(0), 1);
    playToEnd(output);  // on the wall clock
    EXPECT_EQ(status.status, 0);
    EXPECT_FALSE(model.drawn().empty());
    // The clip has 10 frames, numbered from 0, so the last one drawn is 9.
    EXPECT_EQ(model.drawn().back(), 9);
}

// The file holds only a subtitle of one second, with neither sound nor picture to play, yet it
// must start and then end by itself.
TEST_F(SDLOutputTest, MediaWithoutAPlayableStreamEndsAfterItsLength) {
    media.write("tmp/sub.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
    ASSERT_TRUE(TestMedia::Ffmpeg({"-i", media.file("tmp/sub.srt"), media.file("videos/subtitles.mkv")}));
    SDLOutput output("subtitles.mkv", &status, "");
    ASSERT_EQ(output.Start(0), 1);
    const auto start = std::chrono::steady_clock::now();
    playToEnd(output);
    EXPECT_EQ(status.status, 0);
    // playToEnd gives up only after 30 seconds or more, so staying below 10 shows that the output
    // reported the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SDLOutputTest, SamplesAboutToPlayCanBeRead) {
    ASSERT_TRUE(TestMedia::Ramp(media.file("music/ramp.wav"), 2.0));
    float samples[64];
    int rate = 0;
    // With no output playing the call fails and leaves the rate at 0.
    EXPECT_FALSE(SDLOutput::GetAudioSamples(samples, 64, rate));
    EXPECT_EQ(rate, 0);
    SDLOutput output("ramp.wav", &status, "");
    ASSERT_EQ(output.Start(0), 1);
    // Gives the output time to decode, so that there are samples waiting to be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(SDLOutput::GetAudioSamples(samples, 64, rate));
    EXPECT_EQ(rate, 44100);
    // Consecutive frames of the first channel of the ramp.
    for (int i = 1; i < 64; i++) {
        // Scales the difference back to 16-bit steps and rounds away the float error. The ramp
        // rises by 1 a frame; when it falls from 32767 back to 0 the step is -32767.
        const int step = int(std::lround((samples[i] - samples[i - 1]) * 32767));
        EXPECT_TRUE(step == 1 || step == -32767) << i;
    }
    output.Stop();
    EXPECT_FALSE(SDLOutput::GetAudioSamples(samples, 64, rate));
}

// Outputs are made, started, stopped and deleted while the output thread
// draws and other threads read samples; ThreadSanitizer watches.
TEST_F(SDLOutputTest, StartStopDeleteWhileOtherThreadsRead) {
    ASSERT_TRUE(TestMedia::NumberedVideo(media.file("videos/av.mkv"), 40, true));
    RecordingVideoTarget model(32, 16);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        float samples[16];
        int rate;
        while (!done) {
            SDLOutput::GetAudioSamples(samples, 16, rate);
        }
    });
    {
        // Outlives the rounds, so it keeps drawing while one output is deleted and the next is
        // made.
        OverlayDriver driver(status);
        for (int round = 0; round < 15; round++) {
            auto output = std::make_unique<SDLOutput>("av.mkv", &status, "Matrix",
                                                      [&](const std::string&) { return &model; });
            // The offsets run from 0 to 700 ms, so the outputs start at different places in the
            // media.
            ASSERT_EQ(output->Start(round * 50), 1);
            // Between 0 and 3 calls of Process, so some outputs are ended right after their start
            // and others while playing.
            for (int i = 0; i < round % 4; i++) {
                output->Process();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Odd rounds stop the output first; even rounds delete it while it is still started,
            // so the destructor has to end it.
            if (round % 2) {
                output->Stop();
            }
        }
    }
    // The drawing thread is already joined at the end of the block above; the sampler runs on past
    // the last output and is ended here.
    done = true;
    sampler.join();
    EXPECT_FALSE(model.drawn().empty());
}

} // namespace
