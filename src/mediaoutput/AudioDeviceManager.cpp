/*
 * Takes one shared playback device through its life: initAudio starts the audio system, openAudio
 * opens a device and fixes the output format, handOver makes a media the playing one, stopPlayback
 * detaches it and closeDevice allows another open. The state decides whether opening, stopping and
 * closing take effect; out of turn they return early. One decode thread, started by the first
 * handOver, serves whichever media is current until the destructor ends it.
 */
#include "mediaoutput/AudioDeviceManager.h"

#include <bit>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/warnings.h"
#include "mediaoutput/MediaDecodeLoop.h"

namespace {

// Counted in sample frames, whatever the channel count: at 48000 Hz one buffer lasts about 43 ms.
constexpr Uint16 DEVICE_BUFFER_SAMPLES = 2048;

// These three are the formats that AudioOutputFormat can describe.
bool Writable(SDL_AudioFormat format) {
    return format == AUDIO_S16LSB || format == AUDIO_S32LSB || format == AUDIO_F32LSB;
}

// Rate and sample format asked for by the AudioFormat setting; 0 and 0 let
// SDL choose.
void SetWantedFormat(int audioFormat, SDL_AudioSpec& wanted) {
    static constexpr int RATES[] = {44100, 48000, 96000};
    static constexpr SDL_AudioFormat FORMATS[] = {AUDIO_S16LSB, AUDIO_S32LSB, AUDIO_F32LSB};
    if (audioFormat == 0) {
        audioFormat = 1;
    }
    if (audioFormat < 1 || audioFormat > 9) {
        return;
    }
    // The settings run through the formats within each rate: 5 gives index 4, so 4 / 3 = 1 picks
    // 48000 and 4 % 3 = 1 picks 32-bit signed.
    wanted.freq = RATES[(audioFormat - 1) / 3];
    wanted.format = FORMATS[(audioFormat - 1) % 3];
}

} // namespace

AudioDeviceManager::AudioDeviceManager(std::unique_ptr<AudioDeviceSystem> system) : system_(std::move(system)) {}

// The media is detached and the device closed before the audio system quits. The thread is joined
// last, once the state tells its loop to end.
AudioDeviceManager::~AudioDeviceManager() {
    stopPlayback();
    closeDevice();
    if (state_ != Uninitialised) {
        system_->quit();
    }
    {
        // Changing the state under the lock keeps the decode thread from testing its wait
        // condition just before the change and then sleeping through the notification.
        std::lock_guard lock(pauseLock_);
        state_ = Uninitialised;
    }
    pauseWake_.notify_all();
    if (decodeThread_.joinable()) {
        decodeThread_.join();
    }
}

AudioDeviceManager& AudioDeviceManager::instance() {
    static AudioDeviceManager manager(AudioDeviceSystem::sdl());
    return manager;
}

bool AudioDeviceManager::initAudio() {
    if (state_ != Uninitialised) {
        return true;
    }
    // On failure the state stays Uninitialised, so a later call tries again.
    if (!system_->init()) {
        LogErr(Loggers::MediaOut, "Could not initialize SDL - %s\n", system_->lastError().c_str());
        return false;
    }
    state_ = Initialised;
    return true;
}

// A ForceAudioId setting is taken as it is, without looking for such a device. Otherwise the sound
// card's id is matched against the start of each device name; an empty result means the default
// device.
std::string AudioDeviceManager::chooseDeviceName() {
    std::string forced = getSetting("ForceAudioId");
    if (!forced.empty()) {
        return forced;
    }
    const std::string idFile = SystemPath("/sys/class/sound/card" + getSetting("AudioOutput") + "/id");
    const std::string cardId = FileExists(idFile) ? TrimWhiteSpace(GetFileContents(idFile)) : "";
    std::string chosen;
    if (!cardId.empty()) {
        for (const std::string& name : system_->playbackDevices()) {
            if (name.starts_with(cardId)) {
                chosen = name;  // the last match wins
            }
        }
    }
    return chosen;
}

// Keeps the first message only, so repeated failures to open are logged once.
void AudioDeviceManager::recordOpenFailure() {
    if (!openFailure_.empty()) {
        return;
    }
    openFailure_ = "Could not open audio device - " + system_->lastError();
    LogErr(Loggers::MediaOut, "%s\n", openFailure_.c_str());
}

bool AudioDeviceManager::openAudio() {
    // Later states already have their format. Before initAudio nothing is opened either, though
    // the result is still true.
    if (state_ != Initialised) {
        return true;
    }
    wanted_ = SDL_AudioSpec{};
    SetWantedFormat(getSettingInt("AudioFormat"), wanted_);
    const std::string name = chooseDeviceName();
    LogDebug(Loggers::MediaOut, "Using output device: %s\n", name.c_str());
    const uint64_t layout = AudioLayoutMask(getSettingInt("AudioLayout"));
    // One channel per bit of the mask: AudioLayout 12 gives 0x03F, six bits, so six channels.
    wanted_.channels = Uint8(std::popcount(layout));
    wanted_.samples = DEVICE_BUFFER_SAMPLES;

    SDL_AudioSpec obtained{};
    device_ = system_->open(name, wanted_, obtained,
                            SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_FORMAT_CHANGE |
                                SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device_ != 0) {
        LogDebug(Loggers::MediaOut,
                 "Opened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X    Channels: %d -> %d\n",
                 wanted_.freq, obtained.freq, wanted_.format, obtained.format, wanted_.channels, obtained.channels);
        if (!Writable(obtained.format)) {
            // SDL converts to the device's own format when it may not change ours.
            LogDebug(Loggers::MediaOut, "    Format not supported, will reopen\n");
            system_->close(device_);
            // Only the rate may differ this time, so SDL does the conversion of format and channel
            // count.
            device_ = system_->open("", wanted_, obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (device_ != 0) {
                LogDebug(Loggers::MediaOut, "Repened Audio Device -  Rates:  %d -> %d     AudioFormat:  %X -> %X \n",
                         wanted_.freq, obtained.freq, wanted_.format, obtained.format);
            }
        }
    }
    // Reached with 0 when either the first open or the reopen failed.
    if (device_ == 0) {
        recordOpenFailure();
        // Without a device the media still decode (video plays, audio is
        // counted as played) in the format that was asked for.
        obtained = wanted_;
        // An AudioFormat outside 0 to 9 left rate and format at 0; the decoder needs real values,
        // so they become 44100 and 16-bit.
        obtained.freq = obtained.freq > 0 ? obtained.freq : 44100;
        obtained.format = Writable(obtained.format) ? obtained.format : AUDIO_S16LSB;
    }
    // Set even without a device, so further calls do not retry until closeDevice returns the state
    // to Initialised.
    state_ = DeviceOpen;
    format_.sampleRate = obtained.freq;
    // Of the three formats possible here, only the 16-bit one takes two bytes.
    format_.bytesPerSample = obtained.format == AUDIO_S16LSB ? 2 : 4;
    format_.channels = obtained.channels;
    format_.isFloat = obtained.format == AUDIO_F32LSB;
    if (getSetting("AudioCardType").starts_with("Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
    return true;
}

void AudioDeviceManager::stopPlayback() {
    if (state_ != Playing) {
        return;
    }
    if (device_ != 0) {
        system_->pause(device_, true);
        system_->clearQueue(device_);
    }
    current_.clear();
    state_ = Stopped;
}

// Does not detach a playing media, so stopPlayback has to come first, as in the destructor.
void AudioDeviceManager::closeDevice() {
    if (state_ == Uninitialised || state_ == Initialised) {
        return;
    }
    if (device_ != 0) {
        system_->close(device_);
        device_ = 0;
    }
    state_ = Initialised;
}

void AudioDeviceManager::handOver(MediaDecoder& media) {
    // The thread's loop ends at once while the state is Uninitialised, so initAudio must have
    // succeeded before this.
    if (!decodeThread_.joinable()) {
        decodeThread_ = std::thread([this] { runDecodeThread(); });
    }
    current_.set(&media);
    state_ = Playing;
    // The thread may be in its idle pause; the new media's audio is short.
    {
        std::lock_guard lock(pauseLock_);
        // The state may have been Playing already, so the waiting thread recognises a new media by
        // this count.
        handOvers_++;
    }
    pauseWake_.notify_all();
}

void AudioDeviceManager::runDecodeThread() {
    SetThreadName("VYR-SDLDecode");
    while (state_ != Uninitialised) {
        std::chrono::milliseconds pause;
        {
            // The inner scope gives the media up before the thread sleeps. A pause of zero leads
            // straight to the next pass.
            CurrentMedia::Use media(current_);
            pause = media ? RunDecodePass(*media.get()) : DECODE_IDLE_PAUSE;
        }
        if (pause.count() > 0) {
            std::unique_lock lock(pauseLock_);
            const unsigned seen = handOvers_;
            pauseWake_.wait_for(lock, pause, [&] { return state_ == Uninitialised || handOvers_ != seen; });
        }
    }
}
