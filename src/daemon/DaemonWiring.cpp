/*
 * Fills two tables of callable hooks, one for the frame pipeline and one for the port registry,
 * that forward to the daemon's singletons and free functions. Building a table calls none of those
 * targets; they run on each later call, so state such as the current sequence or the loop flag is
 * looked up at that moment. The global sequence pointer may be null here and then counts as
 * nothing playing. Sensor readers are built in two steps: a lookup by name that enables the
 * channel, then a function that reads it.
 */
#include "daemon/DaemonWiring.h"

#include "ChannelTester.h"
#include "sync/MultiSync.h"
#include "PluginManager.h"
#include "Sensors.h"
#include "gpio.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "effects.h"
#include "mediaoutput/SDLOut.h"
#include "overlays/PixelOverlayManager.h"
#include "playlist/Player.h"
#include "vyrd.h"

SequenceEnvironment DaemonSequenceEnvironment() {
    SequenceEnvironment environment;
    environment.openReader = OpenVSEQReader;
    environment.nowMs = GetTimeMS;
    environment.mode = getVyrmode;
    environment.playerStatus = [] { return Player::INSTANCE.GetStatus(); };
    environment.triggerPreset = [](const std::string& name, const std::map<std::string, std::string>& keywords) {
        CommandManager::INSTANCE.TriggerPreset(name, keywords);
    };

    // A file's effects start on the output thread, which must not wait for
    // their files to open: the effects thread opens them.
    environment.startEffect = [](const std::string& name) { QueueStartEffect(name, 0, 1); };
    // Unlike the start above, the stop is not queued: it runs on the calling thread before the
    // hook returns.
    environment.stopEffect = [](const std::string& name) { StopEffect(name); };
    environment.effectRunning = IsEffectRunning;
    environment.overlayEffects = [](uint8_t* channels) { OverlayEffects(channels); };

    environment.modifySequenceData = [](int frameMs, uint8_t* channels) {
        PluginManager::INSTANCE.modifySequenceData(frameMs, channels);
    };
    environment.modifyChannelData = [](int frameMs, uint8_t* channels) {
        PluginManager::INSTANCE.modifyChannelData(frameMs, channels);
    };
    environment.overlayingVideo = SDLOutput::IsOverlayingVideo;
    environment.processVideoOverlay = [](unsigned frameMs) { SDLOutput::ProcessVideoOverlay(frameMs); };
    environment.overlaysActive = [] { return PixelOverlayManager::INSTANCE.hasActiveOverlays(); };
    environment.applyOverlays = [](uint8_t* channels) { PixelOverlayManager::INSTANCE.doOverlays(channels); };
    environment.channelTesting = [] { return ChannelTester::INSTANCE.Testing() != 0; };
    environment.overlayTestData = [](uint8_t* channels) { ChannelTester::INSTANCE.OverlayTestData(channels); };

    // The lambdas below capture the object this reference names, not the local itself, so they
    // stay valid after the function returns.
    MultiSync& sync = MultiSync::INSTANCE;
    environment.sendingSync = [&sync] { return sync.sendingSync(); };
    environment.sendSyncOpen = [&sync](const std::string& filename) { sync.SendSeqOpenPacket(filename); };
    environment.sendSyncStart = [&sync](const std::string& filename) { sync.SendSeqSyncStartPacket(filename); };
    environment.sendSyncStop = [&sync](const std::string& filename) { sync.SendSeqSyncStopPacket(filename); };
    environment.sendSyncPosition = [&sync](const std::string& filename, int frame, float seconds) {
        sync.SendSeqSyncPacket(filename, frame, seconds);
    };
    environment.sendSyncBlanking = [&sync] { sync.SendBlankingDataPacket(); };
    return environment;
}

// A missing sequence counts as not running. Plug-ins count by their presence alone, because
// nothing here tells whether one of them writes to the channels.
bool SomethingDrawsUnderOverlays() {
    return IsEffectRunning() || (sequence && sequence->IsSequenceRunning()) || PluginManager::INSTANCE.hasPlugins();
}

OutputPortServices DaemonOutputPortServices() {
    OutputPortServices services;
    services.addGPIOCallback = [](const PinCapabilities* pin, std::function<bool(int)> callback) {
        GPIOManager::INSTANCE.AddGPIOCallback(pin, callback);
    };
    services.removeGPIOCallback = [](const PinCapabilities* pin) {
        // Once the main loop has ended its epoll set is closed, and
        // GPIOManager::Cleanup releases every watch that is left.
        if (runMainVyrdLoop != 0) {
            GPIOManager::INSTANCE.RemoveGPIOCallback(pin);
        }
    };
    services.sensorChannel = [](const std::string& name, int channel) -> std::function<float()> {
        // Sources live until the sensors close, after the ports are gone.
        SensorSource* source = Sensors::INSTANCE.getSensorSource(name);
        // An unknown sensor name gives an empty function. The caller must test it before use,
        // since calling an empty std::function throws std::bad_function_call.
        if (!source) {
            return {};
        }
        source->enable(channel);
        // The reader holds a plain pointer that it does not own, together with the channel number,
        // so it must not be called once the sources are gone.
        return [source, channel] { return float(source->getValue(channel)); };
    };
    services.updateSensorSources = [](bool forceInstant) { Sensors::INSTANCE.updateSensorSources(forceInstant); };
    services.lockSensorsToGroup = [](int group) { Sensors::INSTANCE.lockToGroup(group); };
    services.playingSequence = []() -> std::optional<std::pair<std::string, int>> {
        if (!sequence) {
            return std::nullopt;
        }
        // Name and position come from one snapshot, so a change of sequence between two queries
        // cannot pair one file's name with another's time. With a file 1500 ms in, the result is
        // its name and 1500.
        Sequence::StatusSnapshot status = sequence->GetStatusSnapshot();
        if (!status.running) {
            return std::nullopt;
        }
        return std::pair(status.filename, status.msElapsed);
    };
    services.nowMs = GetTimeMS;
    return services;
}
