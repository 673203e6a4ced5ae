/*
 * Plays a media file on the shared audio device and draws its video into an overlay model. The
 * constructor opens the file and decodes ahead; Start attaches the audio to the device and hands
 * the decoder to the manager. Process then derives the position from the bytes played, or from the
 * wall clock without sound, and passes it on to sync and the channel output delay. The static
 * functions reach the decoder through the manager's current media and ignore it once its stopped
 * count is above zero. A status of 1 means playing, and both clocks end the media by setting it to
 * 0.
 */
#include "mediaoutput/SDLOut.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "mediaoutput/AudioDeviceManager.h"
#include "mediaoutput/FFmpegLog.h"
#include "mediaoutput/MediaDecoder.h"
#include "mediaoutput/MediaFiles.h"
#include "sync/MultiSync.h"

namespace {

// Process calls with an unchanged position before the audio counts as stalled.
constexpr int STALL_CALLS = 50;
// How long the media waits at its end for the last video frame to be drawn.
constexpr int64_t LAST_FRAME_GRACE_MS = 250;

// Compared exactly; any other value is handed to findTarget as the name of a model.
bool NoVideo(const std::string& videoOutput) {
    return videoOutput.empty() || videoOutput == "--Disabled--" || videoOutput == "--HDMI--" || videoOutput == "HDMI";
}

} // namespace

// A file that is not found or cannot be decoded leaves m_data null: HasMedia is then false and
// Start returns 0.
SDLOutput::SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput,
                     const TargetFinder& findTarget)
    : manager(AudioDeviceManager::instance()) {
    LogDebug(Loggers::MediaOut, "SDLOutput::SDLOutput(%s)\n", mediaFilename.c_str());
    status->status = 0;
    status->setElapsed(0);
    m_mediaOutputStatus = status;
    const std::string path = FindMediaFile(mediaFilename);
    if (path.empty()) {
        SetFFmpegLogMedia("");
        return;
    }
    SetFFmpegLogMedia(mediaFilename);
    m_mediaFilename = mediaFilename;
    InstallFFmpegLog();
    manager.initAudio();
    // The device is opened before the decoder, which is given the format the manager reports.
    manager.openAudio();
    VideoOverlayTarget* target = NoVideo(videoOutput) ? nullptr : findTarget(videoOutput);
    m_data = MediaDecoder::open(path, manager.format(), getSettingInt("AudioLayout"), target);
    if (!m_data) {
        SetFFmpegLogMedia("");
        return;
    }
    readLength();
    m_data->prefill();
}

SDLOutput::~SDLOutput() {
    LogDebug(Loggers::MediaOut, "SDLOutput::~SDLOutput() %p\n", (void*)m_data.get());
    // Named with its class because a destructor does not dispatch to overrides. It must run while
    // m_data still exists, since Stop and the blanking use the decoder.
    SDLOutput::Close();
}

void SDLOutput::readLength() {
    int64_t us = m_data->containerDurationUs();
    // Rounds the length up to the next hundredth.
    if (us <= INT64_MAX - 5000) {
        us += 5000;
    }
    const int64_t seconds = us / 1000000;
    m_mediaOutputStatus->setRemaining(float(seconds));
    m_mediaOutputStatus->minutesTotal = int(seconds / 60);
    m_mediaOutputStatus->secondsTotal = int(seconds % 60);
    durationSeconds = float(seconds) + float(us % 1000000) / 1000000.0f;
}

bool SDLOutput::HasMedia() const {
    return m_data != nullptr;
}

// Returns 1 when playing. The audio is attached and its position reset before the skip, and the
// queue is refilled before the device starts, so playback begins with data ready.
int SDLOutput::Start(int msOffset) {
    LogDebug(Loggers::MediaOut, "SDLOutput::Start() %p\n", (void*)m_data.get());
    if (!m_data) {
        m_mediaOutputStatus->status = 0;
        return 0;
    }
    SetChannelOutputFrameNumber(0);
    if (!manager.initAudio()) {
        return fail();
    }
    manager.openAudio();
    // The media playing before this one lets go of the device first.
    manager.stopPlayback();
    AudioQueue& audio = m_data->audio();
    audio.attach(&manager.system(), manager.device());
    audio.restartPosition();
    m_data->skipTo(msOffset);
    // What the skip left may be a fraction of a second.
    m_data->prefill();
    audio.startPlaying();
    manager.handOver(*m_data);
    // Set back by the offset so that the wall clock starts there: with an offset of 5000 at time
    // 100000 it becomes 95000, and elapsed begins at 5 seconds. A negative offset counts as 0.
    startTimeMs = int64_t(GetTimeMS()) - std::max(0, msOffset);
    // Video can run without an audio device, on the wall clock; with neither there is nothing to
    // play.
    if (!audio.hasDevice() && !m_data->hasVideo()) {
        return fail();
    }
    if (m_data->videoTarget()) {
        StartChannelOutputThread();
    }
    m_mediaOutputStatus->status = 1;
    return 1;
}

// Returns 0 so that Start can pass it straight on. The user is warned only when the manager holds
// a reason for the device not opening.
int SDLOutput::fail() {
    if (!manager.openFailure().empty()) {
        WarningHolder::AddWarningTimeout(manager.openFailure(), 60);
    }
    m_mediaOutputStatus->status = 0;
    Stop();
    return 0;
}

int SDLOutput::Stop() {
    LogDebug(Loggers::MediaOut, "SDLOutput::Stop()\n");
    manager.stopPlayback();
    if (m_data) {
        // From here on the static functions treat this media as ended, even if it is still the
        // manager's current one.
        m_data->stopped++;
        // Switches the model off only if ProcessVideoOverlay switched it on; a model that was
        // already on stays on. The exchange makes this happen once, though Stop runs again from
        // Close.
        if (m_data->hasVideo() && m_data->overlayEnabledByUs.exchange(false)) {
            m_data->videoTarget()->setState(0);
        }
    }
    m_mediaOutputStatus->status = 0;
    return 1;
}

int SDLOutput::Process() {
    if (!m_data) {
        return 0;
    }
    // Media that has sound but no open device also runs on the wall clock.
    if (m_data->hasAudio() && m_data->audio().hasDevice()) {
        followAudioClock();
    } else {
        followWallClock();
    }
    const float seconds = m_mediaOutputStatus->mediaSeconds;
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaSyncPacket(m_mediaFilename, seconds);
    }
    LogExcess(Loggers::MediaOut, "Elapsed: %.2d.%.3d  Remaining: %.2d Total %.2d:%.2d.\n",
              m_mediaOutputStatus->secondsElapsed.load(), m_mediaOutputStatus->subSecondsElapsed.load(),
              m_mediaOutputStatus->secondsRemaining.load(), m_mediaOutputStatus->minutesTotal.load(),
              m_mediaOutputStatus->secondsTotal.load());
    CalculateNewChannelOutputDelay(seconds);
    return m_mediaOutputStatus->status == 1;
}

void SDLOutput::followAudioClock() {
    AudioQueue& audio = m_data->audio();
    const float position = float(audio.playedBytes());
    // lastPosition starts at -1, so a first position of 0 counts as movement.
    if (position == lastPosition) {
        if (++unchangedPositions >= STALL_CALLS) {
            LogWarn(Loggers::MediaOut, "Audio has stalled   %d\n", int(m_data->endOfInput()));
            // Restarting the count repeats the warning every 50 unchanged calls; audioStalled
            // stays set until the position moves.
            unchangedPositions = 0;
            m_data->audioStalled = true;
        }
    } else {
        unchangedPositions = 0;
        m_data->audioStalled = false;
    }
    lastPosition = position;
    // With 176400 bytes per second, for example, 882000 bytes played give 5 seconds.
    const float elapsed = position / float(audio.format().bytesPerSecond());
    m_mediaOutputStatus->setElapsed(elapsed);
    m_mediaOutputStatus->setRemaining(durationSeconds - elapsed);
    // The order matters: lastFrameHadItsTurn starts its timer on its first call, so it may be
    // asked only once the input is used up and the device's queue is empty.
    if (m_data->endOfInput() && audio.deviceQueued() == 0 && lastFrameHadItsTurn()) {
        m_mediaOutputStatus->status = 0;
    }
}

// The audio has ended: the video's last frame is due now, and the channel
// output thread gets its turn to draw it before the media ends.
bool SDLOutput::lastFrameHadItsTurn() {
    if (!m_data->hasVideo() || m_data->video().showingNewest()) {
        return true;
    }
    const int64_t now = int64_t(GetTimeMS());
    // Zero means the wait has not begun. If the audio ended at 10000, the media is still held at
    // 10250 and released at 10251, unless the newest frame is shown sooner.
    if (audioEndedMs == 0) {
        audioEndedMs = now;
    }
    return now - audioEndedMs > LAST_FRAME_GRACE_MS;
}

// Video without sound runs on the wall clock; so does media with no stream
// that can be played, which then ends after the container's length.
void SDLOutput::followWallClock() {
    const float elapsed = float(int64_t(GetTimeMS()) - startTimeMs) / 1000.0f;
    const int64_t lengthMs = m_data->hasVideo() ? m_data->videoLengthMs() : m_data->containerDurationUs() / 1000;
    const float remaining = float(lengthMs) / 1000.0f - elapsed;
    m_mediaOutputStatus->setElapsed(elapsed);
    m_mediaOutputStatus->setRemaining(remaining);
    // Both are required, so a stated length that is too short does not cut off input still being
    // decoded.
    if (remaining < 0 && m_data->endOfInput()) {
        m_mediaOutputStatus->status = 0;
    }
}

int SDLOutput::Close() {
    LogDebug(Loggers::MediaOut, "SDLOutput::Close()\n");
    // Stopping first means that later ProcessVideoOverlay calls return early and do not draw over
    // the blanked model.
    Stop();
    manager.closeDevice();
    if (m_data && m_data->videoTarget()) {
        m_data->videoTarget()->blank();
    }
    return 0;
}

int SDLOutput::IsPlaying() {
    return m_mediaOutputStatus->status == 1;
}

bool SDLOutput::IsOverlayingVideo() {
    CurrentMedia::Use media(AudioDeviceManager::instance().current());
    return media && media->hasVideo() && media->stopped == 0;
}

int SDLOutput::ProcessVideoOverlay(unsigned int ms) {
    CurrentMedia::Use media(AudioDeviceManager::instance().current());
    if (!media || media->stopped != 0 || !media->hasVideo()) {
        return 0;
    }
    const VideoFrame* frame = media->video().advanceTo(ms);
    // Past the end the last frame stays in the model, drawn once.
    if (!frame || (media->videoLengthMs() < int64_t(ms) && frame->timeMs == media->drawnFrameMs)) {
        return 0;
    }
    VideoOverlayTarget* target = media->videoTarget();
    target->setData(frame->pixels.data());
    media->drawnFrameMs = frame->timeMs;
    // The pixels are set before the model is switched on, so it does not come up with older
    // content. The flag tells Stop to switch it off again.
    if (target->getState() == 0) {
        media->overlayEnabledByUs = true;
        target->setState(1);
    }
    return 0;
}

// Returns false, leaving sampleRate unchanged, when nothing is playing or the queue cannot supply
// the samples.
bool SDLOutput::GetAudioSamples(float* out, int count, int& sampleRate) {
    CurrentMedia::Use media(AudioDeviceManager::instance().current());
    if (!media || media->stopped != 0 || !media->audio().nextSamples(out, count)) {
        return false;
    }
    sampleRate = media->audio().format().sampleRate;
    return true;
}
