/*
 * Turns a media file into converted audio bytes and scaled RGB frames, each in its own queue.
 * After open() has built the demuxer, decoders and resampler, decodeStep() reads packets and
 * decode() passes their frames to convertAudio() or queueVideo(). When reading ends, the decoders
 * are flushed at once, but the resampler may need several more steps, as the audio queue must have
 * room for what it holds. prefill() and skipTo() are loops around decodeStep() and rely on its
 * limits. A stream that cannot be opened is dropped and the other is kept.
 */
#include "mediaoutput/MediaDecoder.h"

#include <algorithm>
#include <bit>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "base/log.h"
#include "mediaoutput/VideoOverlayTarget.h"

namespace {

// A decoder that refuses a packet this often without giving a frame has the
// packet dropped.
constexpr int MAX_REFUSALS = 1000;
constexpr int MAX_DECODER_THREADS = 16;

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The best stream of `type` with an opened decoder; -1 when there is none
// or it cannot be decoded (logged).
int OpenCodec(AVFormatContext* container, AVMediaType type, AVCodecContext*& codec) {
    const int index = av_find_best_stream(container, type, -1, -1, nullptr, 0);
    if (index < 0) {
        return -1;
    }
    const char* kind = av_get_media_type_string(type);
    const AVStream* stream = container->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        LogErr(Loggers::MediaOut, "Failed to find %s codec; the %s is not played\n", kind, kind);
        return -1;
    }
    // The context goes straight into the caller's member and stays there on the error returns
    // below; open() frees it.
    codec = avcodec_alloc_context3(decoder);
    if (!codec) {
        LogErr(Loggers::MediaOut, "Failed to allocate the %s codec context; the %s is not played\n", kind, kind);
        return -1;
    }
    int result = avcodec_parameters_to_context(codec, stream->codecpar);
    if (result < 0) {
        LogErr(Loggers::MediaOut, "Failed to copy %s codec parameters to decoder context: %s\n", kind,
               ErrorText(result).c_str());
        return -1;
    }
    // One more than the cores, within what the library supports.
    codec->thread_count = std::min(int(std::thread::hardware_concurrency()) + 1, MAX_DECODER_THREADS);
    codec->pkt_timebase = stream->time_base;
    result = avcodec_open2(codec, decoder, nullptr);
    if (result < 0) {
        LogErr(Loggers::MediaOut, "Failed to open %s codec: %s\n", kind, ErrorText(result).c_str());
        return -1;
    }
    return index;
}

// The formats are interleaved, so one output pointer is enough for swr_convert. Two-byte samples
// become S16 whatever isFloat says.
AVSampleFormat OutputSampleFormat(const AudioOutputFormat& format) {
    if (format.bytesPerSample == 2) {
        return AV_SAMPLE_FMT_S16;
    }
    return format.isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;
}

} // namespace

MediaDecoder::MediaDecoder(const AudioOutputFormat& format, VideoOverlayTarget* target)
    : audioQueue(format), target(target) {}

// These calls accept null pointers, so a decoder that open() gave up halfway is released here too.
MediaDecoder::~MediaDecoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&audioCodec);
    avcodec_free_context(&videoCodec);
    sws_freeContext(scaler);
    avformat_close_input(&container);
    swr_free(&resampler);
}

std::unique_ptr<MediaDecoder> MediaDecoder::open(const std::string& path, const AudioOutputFormat& format,
                                                 int audioLayout, VideoOverlayTarget* videoTarget) {
    std::unique_ptr<MediaDecoder> media(new MediaDecoder(format, videoTarget));
    media->frame = av_frame_alloc();
    media->packet = av_packet_alloc();
    AVDictionary* options = nullptr;
    // The whitelist also covers what the file itself refers to, so a playlist-like container
    // cannot make the library open a network stream.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int result = avformat_open_input(&media->container, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result >= 0) {
        result = avformat_find_stream_info(media->container, nullptr);
    }
    if (!media->frame || !media->packet || result < 0) {
        LogErr(Loggers::MediaOut, "Could not find suitable input stream in %s: %s\n", path.c_str(),
               ErrorText(result).c_str());
        return nullptr;
    }
    // A stream that failed must look absent: hasAudio() and hasVideo() test the codec context, and
    // a half-opened one would be sent packets.
    if (!media->openAudio(audioLayout)) {
        avcodec_free_context(&media->audioCodec);
        media->audioStream = -1;
    }
    if (videoTarget && !media->openVideo()) {
        avcodec_free_context(&media->videoCodec);
        media->videoStream = -1;
    }
    return media;
}

bool MediaDecoder::openAudio(int audioLayout) {
    audioStream = OpenCodec(container, AVMEDIA_TYPE_AUDIO, audioCodec);
    if (audioStream < 0) {
        return false;
    }
    const AudioOutputFormat& out = audioQueue.format();
    // The device may have accepted fewer channels than the layout names;
    // the resampler must write exactly the device's count.
    AVChannelLayout outLayout;
    const uint64_t mask = AudioLayoutMask(audioLayout);
    // A layout of six speakers on a device that took two channels has six bits against 2, so the
    // default stereo layout is used.
    if (std::popcount(mask) == out.channels) {
        av_channel_layout_from_mask(&outLayout, mask);
    } else {
        av_channel_layout_default(&outLayout, out.channels);
    }
    AVChannelLayout inLayout;
    // Some files give a channel count without an order; the resampler needs a real layout.
    if (audioCodec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&inLayout, audioCodec->ch_layout.nb_channels);
    } else {
        av_channel_layout_copy(&inLayout, &audioCodec->ch_layout);
    }
    int result = swr_alloc_set_opts2(&resampler, &outLayout, OutputSampleFormat(out), out.sampleRate, &inLayout,
                                     audioCodec->sample_fmt, audioCodec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result >= 0) {
        result = swr_init(resampler);
    }
    if (result < 0) {
        LogErr(Loggers::MediaOut, "Cannot convert the audio to the device's format: %s; the audio is not played\n",
               ErrorText(result).c_str());
        return false;
    }
    return true;
}

bool MediaDecoder::openVideo() {
    videoStream = OpenCodec(container, AVMEDIA_TYPE_VIDEO, videoCodec);
    if (videoStream < 0) {
        return false;
    }
    if (target->width() <= 0 || target->height() <= 0) {
        LogErr(Loggers::MediaOut, "The video's model has no pixels; the video is not shown\n");
        return false;
    }
    computeVideoLength();
    return true;
}

void MediaDecoder::computeVideoLength() {
    const AVStream* stream = container->streams[videoStream];
    const AVRational rate = stream->avg_frame_rate;
    // At 30000/1001 frames a second the interval is 1001000 / 30000 = 33 ms, cut to whole
    // milliseconds. 900 frames last 30030 ms, as the length is computed from the rate and not from
    // the rounded interval.
    if (rate.num > 0 && rate.den > 0) {
        frameIntervalMs = 1000 * int64_t(rate.den) / rate.num;
    }
    if (stream->nb_frames > 0 && rate.num > 0 && rate.den > 0) {
        videoLength = stream->nb_frames * 1000 * rate.den / rate.num;
    } else {
        // Some containers carry no frame count.
        videoLength = containerDurationUs() / 1000;
    }
}

int64_t MediaDecoder::containerDurationUs() const {
    return container->duration == AV_NOPTS_VALUE ? 0 : container->duration;
}

void MediaDecoder::prefill() {
    // Whichever limit is reached first ends the loop. Without audio nothing is buffered, so the
    // frame count ends it. That limit must not exceed the one in decodeStep(), which would then
    // return without progress and leave this loop spinning.
    while (!endOfInput() && frames.size() <= DECODE_LIMIT && audioQueue.buffered() <= audioQueue.lowWaterBytes()) {
        decodeStep();
    }
}

void MediaDecoder::decodeStep(bool audioStarving) {
    // With 31 to 240 frames queued, only a call for starving audio goes on.
    if (endOfInput() || frames.size() > (audioStarving ? STARVING_AUDIO_LIMIT : DECODE_LIMIT)) {
        if (audioStalled) {
            LogWarn(Loggers::MediaOut, "Stalled audio, buffers are full.  %d\n", int(endOfInput()));
        }
        return;
    }
    if (audioStalled) {
        LogWarn(Loggers::MediaOut, "Stalled audio, buffers still filling.\n");
    }
    if (inputEnded) {
        drainResampler();
        return;
    }
    while (true) {
        if (av_read_frame(container, packet) < 0) {
            endInput();
            return;
        }
        const int index = packet->stream_index;
        int decoded = 0;
        if (index == audioStream && hasAudio()) {
            decoded = decode(audioCodec, packet);
        } else if (index == videoStream && hasVideo()) {
            decoded = decode(videoCodec, packet);
        }
        av_packet_unref(packet);
        // With video, audio packets do not end the step: they are converted on the way to the next
        // packet that gives a frame. With audio alone one packet ends it, even if the decoder gave
        // nothing yet.
        if ((index == audioStream && hasAudio() && !hasVideo()) || (index == videoStream && decoded > 0)) {
            return;
        }
    }
}

int MediaDecoder::decode(AVCodecContext* codec, const AVPacket* input) {
    int given = 0;
    // EAGAIN means the decoder wants its frames taken before it accepts more input, so the same
    // packet is sent again after the inner loop has emptied it. Rounds that gave a frame reset the
    // count; the 1001st fruitless one in a row drops the packet. Any other send result, errors
    // included, ends the call.
    for (int refusals = 0;;) {
        const int sent = avcodec_send_packet(codec, input);
        int got = 0;
        while (avcodec_receive_frame(codec, frame) == 0) {
            if (codec == audioCodec) {
                convertAudio(frame);
            } else {
                queueVideo(frame);
            }
            av_frame_unref(frame);
            got++;
        }
        given += got;
        if (sent != AVERROR(EAGAIN)) {
            return given;
        }
        refusals = got > 0 ? 0 : refusals + 1;
        if (refusals > MAX_REFUSALS) {
            LogWarn(Loggers::MediaOut, "The decoder refuses a packet; it is dropped\n");
            return given;
        }
    }
}

void MediaDecoder::convertAudio(const AVFrame* decoded) {
    // The resampler counts samples per channel and the queue counts bytes: at 4 bytes a frame,
    // 4096 bytes of room take 1024 samples.
    const int frameBytes = audioQueue.format().bytesPerFrame();
    uint8_t* out = audioQueue.writePosition();
    // What does not fit stays in the resampler for the next conversion.
    const int converted = swr_convert(resampler, &out, int(audioQueue.room() / frameBytes),
                                      const_cast<const uint8_t**>(decoded->extended_data), decoded->nb_samples);
    if (converted > 0) {
        audioQueue.appended(int64_t(converted) * frameBytes);
    } else if (converted < 0) {
        LogWarn(Loggers::MediaOut, "Could not convert audio: %s; a frame of it is not heard\n",
                ErrorText(converted).c_str());
    }
}

void MediaDecoder::queueVideo(const AVFrame* decoded) {
    const int width = target->width();
    const int height = target->height();
    // The context is reused while sizes and pixel format stay the same and replaced when the video
    // changes them midway. The old one is freed by the call, so the result must be stored even
    // when it is null.
    scaler = sws_getCachedContext(scaler, decoded->width, decoded->height, AVPixelFormat(decoded->format), width,
                                  height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) {
        // A frame that is not the model's size must never reach the model.
        if (!scalerFailed) {
            LogErr(Loggers::MediaOut, "Cannot scale the video from %dx%d to the model's %dx%d; frames are dropped\n",
                   decoded->width, decoded->height, width, height);
            scalerFailed = true;
        }
        return;
    }
    std::vector<uint8_t> pixels(size_t(width) * height * 3);
    uint8_t* planes[4] = {pixels.data()};
    int lineSizes[4] = {width * 3};
    sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, planes, lineSizes);

    const AVStream* stream = container->streams[videoStream];
    // Times count from the stream's start: with a time base of 1/90000, a start of 9000 and a
    // stamp of 99000, the frame is due at 1000 ms. A frame without a stamp follows the previous
    // one by one interval.
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    const int64_t stamp = decoded->best_effort_timestamp;
    const int64_t timeMs =
        stamp == AV_NOPTS_VALUE ? nextFrameMs : av_rescale_q(stamp - start, stream->time_base, AVRational{1, 1000});
    nextFrameMs = timeMs + frameIntervalMs;
    if (videoLength < nextFrameMs) {
        videoLength = nextFrameMs;
    }
    frames.append(timeMs, std::move(pixels));
}

void MediaDecoder::endInput() {
    // This ends the reading, while endOfInput() stays false until the resampler is empty. The
    // decoders are flushed before it, since their last audio frames still pass through it.
    inputEnded = true;
    // Decoders hold the last frames back until they are told nothing follows.
    if (hasAudio()) {
        decode(audioCodec, nullptr);
    }
    if (hasVideo()) {
        decode(videoCodec, nullptr);
    }
    drainResampler();
}

void MediaDecoder::drainResampler() {
    if (!hasAudio()) {
        inputDrained = true;
        return;
    }
    const int frameBytes = audioQueue.format().bytesPerFrame();
    const int room = int(audioQueue.room() / frameBytes);
    // A full queue must not reach the conversion below, where a result of 0 means that the
    // resampler is empty. A later step tries again once there is room.
    if (room == 0) {
        return;
    }
    uint8_t* out = audioQueue.writePosition();
    const int converted = swr_convert(resampler, &out, room, nullptr, 0);
    if (converted > 0) {
        audioQueue.appended(int64_t(converted) * frameBytes);
    } else {
        inputDrained = true;
    }
}

void MediaDecoder::skipTo(int64_t msOffset) {
    if (msOffset <= 0) {
        return;
    }
    if (!hasAudio()) {
        // Without audio the clock is the video's own: drop frames by time.
        for (frames.dropBefore(msOffset); frames.size() == 0 && !endOfInput(); frames.dropBefore(msOffset)) {
            decodeStep();
        }
        return;
    }
    const AudioOutputFormat& format = audioQueue.format();
    // Dividing before the multiplication by the frame size keeps the skip on a whole frame: 1001
    // ms at 44100 Hz are 44144 frames, or 176576 bytes at 4 bytes each.
    const int64_t skip = int64_t(format.sampleRate) * msOffset / 1000 * format.bytesPerFrame();
    // Dropping early frames in each round keeps the video queue from filling up before the audio
    // has reached the offset. If later frames fill it anyway, the size test ends the loop, as
    // decodeStep() would no longer decode.
    while (audioQueue.handedOver() < skip && !(endOfInput() && audioQueue.buffered() == 0) &&
           frames.size() <= DECODE_LIMIT) {
        audioQueue.passOver(skip - audioQueue.handedOver());
        frames.dropBefore(msOffset);
        decodeStep();
    }
    // The last step may have queued more frames from before the offset.
    frames.dropBefore(msOffset);
}
