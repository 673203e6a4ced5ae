#include "mediaoutput/MediaDecodeLoop.h"

#include "mediaoutput/MediaDecoder.h"

namespace {

// Queued video frames: at most NO_PAUSE_MARK, the next pass starts at
// once; at most URGENT_MARK, frames are needed urgently; above FULL_MARK
// the queue is full.
constexpr int NO_PAUSE_MARK = 14;
constexpr int URGENT_MARK = 23;
constexpr int FULL_MARK = 29;
// Decode steps of one batch at most.
constexpr int BATCH_STEPS = 5;
// Less than this part of the two seconds the device is kept filled with:
// the audio is about to run dry.
constexpr int STARVING_FRACTION = 8;

enum class Batch { None, Filling, Urgent };

class Pass {
public:
    explicit Pass(MediaDecoder& media) : media(media), audio(media.audio()), video(media.video()) {}

    std::chrono::milliseconds run() {
        const Batch batch = choose();
        if (batch == Batch::None && audioStarving()) {
            feedStarvingAudio();
            return DECODE_SHORT_PAUSE;
        }
        bool shortPause = false;
        if (batch == Batch::Urgent) {
            shortPause = true;
            urgent();
        }
        if (batch != Batch::None) {
            filling();
        }
        if (media.hasVideo() && video.size() <= NO_PAUSE_MARK) {
            return std::chrono::milliseconds(0);
        }
        return shortPause ? DECODE_SHORT_PAUSE : DECODE_NORMAL_PAUSE;
    }

private:
    // Audio on its way: in the device and not yet handed to it.
    int64_t audioInFlight() { return audio.buffered() + queued; }
    bool videoFull() { return media.endOfInput() || video.size() > FULL_MARK; }
    void topUp() { queued = audio.topUp(media.endOfInput()); }

    // The video queue is full but the device is about to run dry: its
    // frames are only shown as the audio plays, so waiting would stall both.
    bool audioStarving() {
        return media.hasVideo() && media.hasAudio() && audio.hasDevice() && !media.endOfInput() &&
               audioInFlight() < audio.lowWaterBytes() / STARVING_FRACTION;
    }

    void feedStarvingAudio() {
        for (int step = 0; step < BATCH_STEPS && audioStarving(); step++) {
            media.decodeStep(true);
            topUp();
        }
    }

    Batch choose() {
        if (media.hasVideo()) {
            video.pruneShown();
        }
        topUp();
        if (media.hasVideo()) {
            if (videoFull()) {
                return Batch::None;
            }
            return video.size() <= URGENT_MARK ? Batch::Urgent : Batch::Filling;
        }
        if (!audio.hasDevice() || media.endOfInput()) {
            return Batch::None;
        }
        if (audioInFlight() < audio.lowWaterBytes()) {
            return Batch::Urgent;
        }
        return audioInFlight() < audio.capacity() ? Batch::Filling : Batch::None;
    }

    // Ends the batch when the queues are full; true when it goes on.
    bool afterStep() {
        if (media.hasVideo()) {
            video.pruneShown();
            return !videoFull();
        }
        topUp();
        return audio.hasDevice() && !media.endOfInput() && audioInFlight() < audio.capacity();
    }

    void urgent() {
        for (int step = 0; step < BATCH_STEPS; step++) {
            media.decodeStep();
            if (!afterStep()) {
                return;
            }
            const bool stillUrgent =
                media.hasVideo() ? video.size() <= URGENT_MARK : audioInFlight() < audio.lowWaterBytes();
            if (!stillUrgent) {
                return;
            }
        }
    }

    void filling() {
        // A filling batch ends once a tenth of a second of audio came from it.
        const int64_t budget = audio.format().bytesPerSecond() / 10;
        int64_t converted = 0;
        for (int step = 0; step < BATCH_STEPS; step++) {
            const int64_t before = audio.buffered();
            media.decodeStep();
            if (before > audio.lowWaterBytes()) {
                return;
            }
            converted += audio.buffered() - before;
            if (converted > budget || !afterStep()) {
                return;
            }
        }
    }

    MediaDecoder& media;
    AudioQueue& audio;
    VideoFrameQueue& video;
    uint32_t queued = 0;
};

} // namespace

std::chrono::milliseconds RunDecodePass(MediaDecoder& media) {
    return Pass(media).run();
}
