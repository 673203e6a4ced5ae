/*
 * Carries out the audio requests through SDL2 and turns its C conventions into those of the
 * interface: a zero return code becomes true, a null name an empty string, and an empty device
 * name a null pointer. It keeps no state of its own, so callers hold the device id.
 */
#include "mediaoutput/AudioDeviceSystem.h"

namespace {

class SDLAudioSystem final : public AudioDeviceSystem {
public:
    bool init() override { return SDL_Init(SDL_INIT_AUDIO) == 0; }
    // Shuts down every SDL subsystem, not just audio.
    void quit() override { SDL_Quit(); }
    std::string lastError() override { return SDL_GetError(); }

    std::vector<std::string> playbackDevices() override {
        std::vector<std::string> names;
        // SDL may answer -1 when it cannot list the devices; the loop then does not run and the
        // list stays empty.
        const int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count; i++) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            names.emplace_back(name ? name : "");
        }
        return names;
    }

    SDL_AudioDeviceID open(const std::string& name, const SDL_AudioSpec& wanted, SDL_AudioSpec& obtained,
                           int allowedChanges) override {
        // SDL opens a device paused, so nothing is heard until pause is called with false.
        return SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &wanted, &obtained, allowedChanges);
    }
    void close(SDL_AudioDeviceID device) override { SDL_CloseAudioDevice(device); }
    void pause(SDL_AudioDeviceID device, bool paused) override { SDL_PauseAudioDevice(device, paused ? 1 : 0); }
    bool queue(SDL_AudioDeviceID device, const uint8_t* data, uint32_t bytes) override {
        return SDL_QueueAudio(device, data, bytes) == 0;
    }
    uint32_t queuedBytes(SDL_AudioDeviceID device) override { return SDL_GetQueuedAudioSize(device); }
    void clearQueue(SDL_AudioDeviceID device) override { SDL_ClearQueuedAudio(device); }
};

} // namespace

std::unique_ptr<AudioDeviceSystem> AudioDeviceSystem::sdl() {
    return std::make_unique<SDLAudioSystem>();
}
