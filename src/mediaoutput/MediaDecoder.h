#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mediaoutput/AudioOutputFormat.h"
#include "mediaoutput/AudioQueue.h"
#include "mediaoutput/VideoFrameQueue.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;
class VideoOverlayTarget;

// The decode state of one media file: its container, decoders and
// resampler, the converted audio on its way to the device and the decoded
// video frames, scaled to the model they are drawn into. Decoding runs on
// one thread at a time: the main thread until playback starts, then the
// decode thread.
class MediaDecoder {
public:
    // More than this many queued video frames: nothing is decoded.
    static constexpr int DECODE_LIMIT = 30;
    // The limit while the audio runs dry: a container may carry its video
    // well ahead of its audio, and the frames are only shown as the audio
    // plays.
    static constexpr int STARVING_AUDIO_LIMIT = 8 * DECODE_LIMIT;

    // Opens `path` (local files only) and prepares a decoder for its audio
    // and, when `videoTarget` is given, for its video. Null, with a log
    // line, when the file cannot be read.
    static std::unique_ptr<MediaDecoder> open(const std::string& path, const AudioOutputFormat& format,
                                              int audioLayout, VideoOverlayTarget* videoTarget);
    ~MediaDecoder();
    MediaDecoder(const MediaDecoder&) = delete;
    MediaDecoder& operator=(const MediaDecoder&) = delete;

    bool hasAudio() const { return audioCodec != nullptr; }
    bool hasVideo() const { return videoCodec != nullptr; }
    // The model the video goes to; kept even when the video cannot be decoded.
    VideoOverlayTarget* videoTarget() const { return target; }
    // The container's length in microseconds (0 when unknown).
    int64_t containerDurationUs() const;
    // Grows to cover every decoded frame when the container understates it.
    int64_t videoLengthMs() const { return videoLength.load(); }

    // Decodes the first seconds, so playback can start at once.
    void prefill();
    // Reads packets until something was decoded from one: an audio packet,
    // or with video a packet that gave a frame. At the end of the input
    // the decoders and the resampler are drained before endOfInput is set.
    void decodeStep(bool audioStarving = false);
    // Skips the first `msOffset` ms: their audio counts as played and their
    // video frames are dropped.
    void skipTo(int64_t msOffset);
    bool endOfInput() const { return inputDrained.load(); }

    AudioQueue& audio() { return audioQueue; }
    VideoFrameQueue& video() { return frames; }

    // Raised by Stop: hides the media's video and samples from other threads.
    std::atomic<int> stopped{0};
    // The frame last drawn into the model (channel output thread only).
    int64_t drawnFrameMs = -1;
    // The output switched the model on, and switches it off at the end.
    std::atomic<bool> overlayEnabledByUs{false};
    // The position has not moved for a while (only changes log lines).
    std::atomic<bool> audioStalled{false};

private:
    MediaDecoder(const AudioOutputFormat& format, VideoOverlayTarget* target);
    bool openAudio(int audioLayout);
    bool openVideo();
    void computeVideoLength();
    // Sends `packet` (null: drain) and takes every frame the decoder gives;
    // returns how many it gave.
    int decode(AVCodecContext* codec, const AVPacket* packet);
    void convertAudio(const AVFrame* decoded);
    void queueVideo(const AVFrame* decoded);
    void endInput();
    void drainResampler();

    AudioQueue audioQueue;
    VideoFrameQueue frames;
    VideoOverlayTarget* target;

    AVFormatContext* container = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVCodecContext* audioCodec = nullptr;
    int audioStream = -1;
    SwrContext* resampler = nullptr;
    AVCodecContext* videoCodec = nullptr;
    int videoStream = -1;
    SwsContext* scaler = nullptr;
    bool scalerFailed = false;
    std::atomic<int64_t> videoLength{0};
    int64_t frameIntervalMs = 0;
    int64_t nextFrameMs = 0;  // when the next frame is due if it carries no time

    bool inputEnded = false;
    std::atomic<bool> inputDrained{false};
};
