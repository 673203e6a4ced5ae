#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mediaoutput/AudioDeviceSystem.h"
#include "mediaoutput/AudioOutputFormat.h"
#include "mediaoutput/CurrentMedia.h"

// The one playback device the whole process shares: opens it from the
// settings, records the format it accepted, hands it from one media to the
// next and owns the decode thread that keeps the playing media supplied.
// Everything but the decode thread runs on the main thread.
class AudioDeviceManager {
public:
    enum State : int {
        Uninitialised = 0,
        Initialised = 1,  // audio subsystem started, no device
        DeviceOpen = 2,   // device opened, or the failure reported
        Playing = 3,
        Stopped = 4,      // playback stopped, device still open
    };

    explicit AudioDeviceManager(std::unique_ptr<AudioDeviceSystem> system);
    ~AudioDeviceManager();
    AudioDeviceManager(const AudioDeviceManager&) = delete;
    AudioDeviceManager& operator=(const AudioDeviceManager&) = delete;

    // The process's manager, on SDL.
    static AudioDeviceManager& instance();

    bool initAudio();
    // Opens the device when none is open; true in every case (without a
    // device, media with video still play).
    bool openAudio();
    // Silences the device and detaches the playing media from the decode
    // thread and the output thread; afterwards neither touches it.
    void stopPlayback();
    void closeDevice();
    // Makes `media` the playing one and starts the decode thread on first use.
    void handOver(MediaDecoder& media);

    State state() const { return State(state_.load()); }
    SDL_AudioDeviceID device() const { return device_; }
    const AudioOutputFormat& format() const { return format_; }
    const SDL_AudioSpec& wanted() const { return wanted_; }
    AudioDeviceSystem& system() { return *system_; }
    CurrentMedia& current() { return current_; }
    // The first failure to open a device, reported once; empty when none.
    const std::string& openFailure() const { return openFailure_; }

private:
    std::string chooseDeviceName();
    void recordOpenFailure();
    void runDecodeThread();

    std::unique_ptr<AudioDeviceSystem> system_;
    std::atomic<int> state_{Uninitialised};
    SDL_AudioSpec wanted_{};
    AudioOutputFormat format_;
    SDL_AudioDeviceID device_ = 0;
    std::string openFailure_;
    CurrentMedia current_;

    std::thread decodeThread_;
    std::mutex pauseLock_;
    std::condition_variable pauseWake_;
    unsigned handOvers_ = 0;  // under pauseLock_
};
