// How closely output frames and video follow the sound. A sequence plays at
// 40 fps to the recording output while the SDL media output plays a video
// with sound, its audio on SDL's disk driver (which writes what the device
// plays into a file, at real-time pace) and its video into a 32x16 model;
// the media output's Process steers the output thread, as a media entry
// would every 10 ms. Measured against the audio position, which is the
// growth of the disk file since Start:
//   - output offset = frames sent - audio position x frame rate, every 10 ms:
//     mean and p99 of |offset| (target: mean within one frame, p99 within two);
//   - video offset = the frame number read back from the model when the
//     output thread drew it - the video frame due at that audio position:
//     mean and p99 of |offset| in video frames (target: within one).
// Both against the file's growth itself and against the sound heard, which
// the growth leads by up to one device buffer (46 ms).
//
// Usage: av_offset [--seconds N] [--fps F]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/mediaoutput/TestMedia.h"
#include "AvOffsetFigures.h"
#include "../tests/support/DiskAudio.h"
#include "../tests/support/CounterSequence.h"
#include "../tests/support/TempMediaDir.h"
#include "../tests/support/TestOutputEntry.h"
#include "Sequence.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "daemon/DaemonWiring.h"
#include "mediaoutput/SDLOut.h"

namespace {

constexpr double AUDIO_BYTES_PER_SECOND = 44100.0 * 4;
constexpr int VIDEO_FPS = 25;

// The sound played since Start, from the disk driver's file.
class DiskAudioClock {
public:
    explicit DiskAudioClock(std::string file) : watcher(std::move(file)) {}
    void markStart() { start = watcher.latest().size; }
    // The file's growth since Start, as the figure's definition reads it.
    double grownSeconds() const { return double(watcher.latest().size - start) / AUDIO_BYTES_PER_SECOND; }
    double heardSeconds() const {
        return DiskAudio::HeardSecondsSince(watcher.latest(), start, GetTimeMicros());
    }

private:
    DiskAudio::Watcher watcher;
    std::atomic<long> start{0};
};

// The model: compares each drawn frame with the one due at that moment.
class VideoProbe : public RecordingVideoTarget {
public:
    explicit VideoProbe(const DiskAudioClock& clock) : RecordingVideoTarget(32, 16), clock(clock) {}
    void setData(const uint8_t* rgb) override {
        const int drawn = FrameNumber(rgb, 32, 16);
        grownOffsets.push_back(drawn - int(clock.grownSeconds() * VIDEO_FPS));
        heardOffsets.push_back(drawn - int(clock.heardSeconds() * VIDEO_FPS));
    }
    // Output thread only, read after it stopped.
    std::vector<double> grownOffsets;
    std::vector<double> heardOffsets;

private:
    const DiskAudioClock& clock;
};

} // namespace

int main(int argc, char** argv) {
    const auto [seconds, fps] = AvOffsetFigures::Parse(argc, argv);
    if (!AvOffsetFigures::CanMakeMedia()) {
        return 1;
    }
    MarkMainThread();
    TempMediaDir media;
    media.write("settings", "vyrMode = \"player\"\n");
    LoadSettings("vyrd");
    std::filesystem::create_directories(media.file("videos"));
    if (!TestMedia::NumberedVideo(media.file("videos/av.mp4"), seconds * VIDEO_FPS, true) ||
        !WriteCounterSequence(media.file("sequences/av.vseq"), 8, uint32_t(seconds * fps), 1000 / fps)) {
        fprintf(stderr, "could not make the media\n");
        return 1;
    }
    Json::Value outputs;
    outputs["channelOutputs"].append(TestOutputEntry(0, 8, media.file("tmp/out.rec")));
    SaveJsonToFile(outputs, media.file("config/channeloutputs.json"));
    InitializeChannelOutputs();
    auto engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
    sequence = engine.get();

    const std::string diskFile = media.file("tmp/disk.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", diskFile.c_str(), 1);
    DiskAudioClock clock(diskFile);
    VideoProbe model(clock);
    std::vector<double> grownOffsets;
    std::vector<double> heardOffsets;
    {
        SDLOutput output("av.mp4", &mediaOutputStatus, "Matrix", [&](const std::string&) { return &model; });
        engine->OpenSequenceFile("av.vseq", 0, -1);
        clock.markStart();
        if (!output.Start(0)) {
            fprintf(stderr, "the media did not start\n");
            return 1;
        }
        engine->StartSequence();
        while (output.Process()) {
            const double sent = double(channelOutputFrame.load());
            grownOffsets.push_back(sent - clock.grownSeconds() * fps);
            heardOffsets.push_back(sent - clock.heardSeconds() * fps);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        engine->CloseSequenceFile();
        StopChannelOutputThread();
    }
    printf("%d s, sequence at %d fps, video at %d fps, audio 44.1 kHz stereo on the disk driver\n", seconds, fps,
           VIDEO_FPS);
    printf("against the disk file's growth:\n");
    AvOffsetFigures::Report("  output frames - audio position", grownOffsets, "output frames");
    AvOffsetFigures::Report("  video frame drawn - video frame due", model.grownOffsets, "video frames");
    printf("against the sound heard (growth less the buffer still playing):\n");
    AvOffsetFigures::Report("  output frames - audio position", heardOffsets, "output frames");
    AvOffsetFigures::Report("  video frame drawn - video frame due", model.heardOffsets, "video frames");
    sequence = nullptr;
    engine.reset();
    CloseChannelOutputs();
    return 0;
}
