#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Everything the media outputs ask of the audio system. The SDL2 version is
// the default; tests that need particular devices or a failing open use a
// fake. Audio is queued, never pulled through a callback.
class AudioDeviceSystem {
public:
    virtual ~AudioDeviceSystem() = default;

    // Starts the audio subsystem; false with lastError() set when it cannot.
    virtual bool init() = 0;
    virtual void quit() = 0;
    virtual std::string lastError() = 0;
    // Names of the playback devices, in index order.
    virtual std::vector<std::string> playbackDevices() = 0;
    // Opens the named playback device (empty: the default); 0 on failure.
    // `allowedChanges` are SDL_AUDIO_ALLOW_* flags.
    virtual SDL_AudioDeviceID open(const std::string& name, const SDL_AudioSpec& wanted, SDL_AudioSpec& obtained,
                                   int allowedChanges) = 0;
    virtual void close(SDL_AudioDeviceID device) = 0;
    virtual void pause(SDL_AudioDeviceID device, bool paused) = 0;
    virtual bool queue(SDL_AudioDeviceID device, const uint8_t* data, uint32_t bytes) = 0;
    virtual uint32_t queuedBytes(SDL_AudioDeviceID device) = 0;
    virtual void clearQueue(SDL_AudioDeviceID device) = 0;

    // The SDL2 audio system; the video subsystem is never started.
    static std::unique_ptr<AudioDeviceSystem> sdl();
};
