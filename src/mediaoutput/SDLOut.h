#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediaoutput/VideoOverlayTarget.h"
#include "mediaoutput/mediaoutput.h"

class AudioDeviceManager;
class MediaDecoder;

// The media output that decodes a file itself: its audio plays on the
// process's shared audio device, its video is scaled to a pixel overlay
// model and drawn there, frame by frame, by the channel output thread. The
// output decodes the first seconds when it is made; after Start the decode
// thread keeps it supplied, and Process turns the audio the device has
// played into the media position that output follows. Everything but the
// two video operations runs on the main thread.
class SDLOutput : public MediaOutputBase {
public:
    using TargetFinder = std::function<VideoOverlayTarget*(const std::string& videoOutput)>;

    // `videoOutput` names the model the video goes to; empty, "--Disabled--",
    // "--HDMI--" or "HDMI" plays the audio only. A missing or unreadable
    // file gives an output that fails to start.
    SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput,
              const TargetFinder& findTarget = FindVideoOverlayTarget);
    ~SDLOutput() override;

    int Start(int msOffset = 0) override;
    int Stop() override;
    int Process() override;
    int Close() override;
    int IsPlaying() override;
    bool HasMedia() const override;

    // True while playing media draws its video into a model.
    static bool IsOverlayingVideo();
    // Draws the frame due at `ms` into the model (switching it on when it
    // was off); past the video's end the last frame stays. Returns 0.
    static int ProcessVideoOverlay(unsigned int ms);
    // The first channel of the next `count` samples the device will play.
    static bool GetAudioSamples(float* out, int count, int& sampleRate);

private:
    int fail();
    void readLength();
    void followAudioClock();
    void followWallClock();
    bool lastFrameHadItsTurn();

    AudioDeviceManager& manager;
    std::unique_ptr<MediaDecoder> m_data;
    float durationSeconds = 0;
    int64_t startTimeMs = 0;
    // The played position did not move for this many calls.
    float lastPosition = -1;
    int unchangedPositions = 0;
    int64_t audioEndedMs = 0;
};
