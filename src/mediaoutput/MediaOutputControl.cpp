// The choice of an output for a media file and the life cycle of the
// process-wide output, which announces media to remotes, plug-ins and presets.

#include <json/json.h>

#include <memory>
#include <set>
#include <system_error>

#include "PluginManager.h"
#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "commands/Commands.h"
#include "mediaoutput/MediaDetails.h"
#include "mediaoutput/MediaFiles.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/VLCOut.h"
#include "mediaoutput/mediaoutput.h"
#include "sync/MultiSync.h"

// Last position received by UpdateMasterMediaPosition in remote mode, in seconds. CloseMediaOutput
// leaves it as it is.
float masterMediaPosition = 0;

namespace {

// Cleared by the first successful open in remote mode, so the playlist "start" callback below goes
// to the plug-ins once per process.
bool firstOutCreate = true;
// Names already logged as having neither video nor audio here; a master repeating such a name
// causes one log line, not one per call.
std::set<std::string> alreadyWarned;  // main thread only

const char* const REMOTE_NAME = "VYR Remote";
const char* const REMOTE_DESC = "VYR Remote Mode";

bool remoteMode() {
    return getVyrmode() == REMOTE_MODE;
}

// The lower-case extension; false, logged, when the name has no ".".
bool extensionOf(const std::string& name, std::string& ext) {
    // The last dot counts, so "Song.Mix.MP3" gives "mp3". A name that ends in a dot gives an empty
    // extension and still returns true. Lower case is needed because the extension tests compare
    // exactly.
    const size_t dot = name.rfind('.');
    if (name.empty() || dot == std::string::npos) {
        LogDebug(Loggers::MediaOut, "Unable to determine extension of media file %s\n", name.c_str());
        return false;
    }
    ext = toLowerCopy(name.substr(dot + 1));
    return true;
}

// A display connector's state from the first of cards 0-3 that has it.
enum class Connector { Absent, Connected, Disconnected };

// The first card with a status file for this connector decides, even when a later card has one
// too. "connected" is also part of "disconnected", so the longer word is searched for; other
// content, such as "unknown", counts as connected.
Connector probeConnector(const std::string& name) {
    for (int card = 0; card <= 3; card++) {
        const std::string status = SystemPath("/sys/class/drm/card" + std::to_string(card) + "-" + name + "/status");
        if (FileExists(status)) {
            return contains(GetFileContents(status), "disconnected") ? Connector::Disconnected : Connector::Connected;
        }
    }
    return Connector::Absent;
}

// Picks VLCOutput for a display connector with a screen attached and SDLOutput for everything
// else, where the name stands for an overlay model or for no video. The caller owns the returned
// object.
MediaOutputBase* videoOutputFor(const std::string& mediaFilename, std::string vo) {
    if (vo == "--HDMI--" || vo == "--hdmi--" || vo == "HDMI") {
        vo = "HDMI-A-1";
    }
    if (startsWith(vo, "HDMI-") || startsWith(vo, "DSI-") || startsWith(vo, "Composite-")) {
        // An absent connector is treated like a disconnected one: both fall through to SDLOutput,
        // and no active video output is set.
        if (probeConnector(vo) == Connector::Connected) {
            mediaOutputStatus.setActiveVideoOutput(vo);
            return new VLCOutput(mediaFilename, &mediaOutputStatus, vo, 1);
        }
    }
    return new SDLOutput(mediaFilename, &mediaOutputStatus, vo);
}

Json::Value mediaEntry(const std::string& filename) {
    Json::Value entry;
    entry["type"] = "media";
    entry["mediaFilename"] = filename;
    return entry;
}

// In remote mode the master names its own file; this system plays the video
// of that name, else its audio. Empty when it has neither.
std::string remoteFileFor(const std::string& mediaName) {
    // A video is preferred even when the master plays audio: for song.mp3 a local song.mp4 is
    // chosen before a local song.mp3.
    std::string videoExt;
    std::string file = GetVideoFilenameForMedia(mediaName, videoExt);
    if (file.empty()) {
        // A copy, because HasAudioForMedia replaces its argument with the file it found, while the
        // warning needs the master's name.
        std::string audio = mediaName;
        if (!HasAudioForMedia(audio)) {
            if (alreadyWarned.insert(mediaName).second) {
                LogDebug(Loggers::MediaOut, "No video found for remote playing of %s\n", mediaName.c_str());
            }
            return "";
        }
        file = audio;
    }
    LogDebug(Loggers::MediaOut, "Player is playing %s audio, remote will try %s\n", mediaName.c_str(), file.c_str());
    return file;
}

} // namespace

// The setting wins when it is not empty. Otherwise only the presence of the port's status file is
// tested, so an unplugged port still gives "--HDMI--"; whether a screen is attached is tested
// later, in videoOutputFor.
std::string DefaultVideoOutput() {
    std::string vo = getSetting("VideoOutput");
    if (vo.empty()) {
        vo = FileExists(SystemPath("/sys/class/drm/card0-HDMI-A-1/status")) ||
                     FileExists(SystemPath("/sys/class/drm/card1-HDMI-A-1/status"))
                 ? "--HDMI--"
                 : "--Disabled--";
    }
    return vo;
}

// Returns an output that has media but is not started, owned by the caller, or null when the
// extension is missing or unknown or the file cannot be played. It does not touch mediaOutput;
// OpenMediaOutput stores the result.
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput) {
    std::string ext;
    if (!extensionOf(mediaFilename, ext)) {
        return nullptr;
    }
    // Clears what the previous media left; of the paths below, only a connected display sets it
    // again.
    mediaOutputStatus.setActiveVideoOutput("");
    std::unique_ptr<MediaOutputBase> output;
    if (IsExtensionAudio(ext)) {
        // A remote follows its master through AdjustSpeed, which SDLOutput does not override, so
        // audio goes to VLCOutput in that mode.
        if (remoteMode()) {
            output = std::make_unique<VLCOutput>(mediaFilename, &mediaOutputStatus, "--Disabled--", 1);
        } else {
            output = std::make_unique<SDLOutput>(mediaFilename, &mediaOutputStatus, "--Disabled--");
        }
    } else if (IsExtensionVideo(ext)) {
        output.reset(videoOutputFor(mediaFilename, videoOutput));
    } else {
        return nullptr;
    }
    // An output that cannot play would be announced to remotes and plug-ins
    // and keep a media entry waiting for a media that never starts.
    if (!output->HasMedia()) {
        LogErr(Loggers::MediaOut, "%s cannot be played (see above); check that the file exists and is media\n",
               mediaFilename.c_str());
        // videoOutputFor may already have named a connector as active for the output that is now
        // dropped.
        mediaOutputStatus.setActiveVideoOutput("");
        return nullptr;
    }
    return output.release();
}

// Replaces the current output with a prepared one for this name and announces it, without starting
// it. Returns 1 on success and 0 when no output could be made, in which case the previous one is
// closed all the same.
int OpenMediaOutput(const std::string& mediaName) {
    LogDebug(Loggers::MediaOut, "OpenMediaOutput(%s)\n", mediaName.c_str());
    std::unique_lock lock(mediaOutputLock);
    try {
        if (mediaOutput) {
            // CloseMediaOutput takes this lock itself, so it must be released before the call.
            lock.unlock();
            CloseMediaOutput();
        } else {
            lock.unlock();
        }
        std::string file = mediaName;
        std::string ext;
        // Rejects a name without an extension before a remote lookup. CreateMediaOutput works out
        // the extension again, because in remote mode the file may differ from the name: song.mp3
        // can become song.mp4.
        if (!extensionOf(file, ext)) {
            return 0;
        }
        if (remoteMode()) {
            file = remoteFileFor(mediaName);
            if (file.empty()) {
                return 0;
            }
        }
        lock.lock();
        const std::string vo = DefaultVideoOutput();
        mediaOutput = CreateMediaOutput(file, vo);
        if (!mediaOutput) {
            LogErr(Loggers::MediaOut, "No Media Output handler for %s\n", file.c_str());
            return 0;
        }
        Json::Value playlistDesc;
        playlistDesc["currentEntry"] = mediaEntry(mediaOutput->m_mediaFilename);
        if (remoteMode() && firstOutCreate) {
            firstOutCreate = false;
            playlistDesc["name"] = REMOTE_NAME;
            playlistDesc["desc"] = REMOTE_DESC;
            playlistDesc["loop"] = false;
            playlistDesc["repeat"] = false;
            playlistDesc["random"] = false;
            playlistDesc["size"] = 1;
            PluginManager::INSTANCE.playlistCallback(playlistDesc, "start", "Main", 0);
        }
        // Must come before mediaCallback, which hands these details to the plug-ins.
        MediaDetails::INSTANCE.ParseMedia(mediaOutput->m_mediaFilename);
        PluginManager::INSTANCE.mediaCallback(playlistDesc, MediaDetails::INSTANCE);
        if (MultiSync::INSTANCE.sendingSync()) {
            MultiSync::INSTANCE.SendMediaOpenPacket(mediaOutput->m_mediaFilename);
        }
        return 1;
    } catch (const std::system_error& e) {
        LogErr(Loggers::MediaOut, "System exception starting media for %s.  Code: %d   What: %s\n", mediaName.c_str(),
               e.code().value(), e.what());
        return 0;
    }
}

// Output already opened for this name but not yet playing is started as it is, so media can be
// opened ahead of time. Output for another name, or one already playing, is closed and opened
// anew.
int StartMediaOutput(const std::string& mediaName) {
    if (!MatchesRunningMediaFilename(mediaName)) {
        CloseMediaOutput();
    }
    if (mediaOutput && mediaOutput->IsPlaying()) {
        CloseMediaOutput();  // it starts again from the beginning
    }
    if (!mediaOutput && !OpenMediaOutput(mediaName)) {
        return 0;
    }
    // The checks above ran without the lock, so the pointer is tested again once it is held.
    std::lock_guard lock(mediaOutputLock);
    if (!mediaOutput) {
        return 0;
    }
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaSyncStartPacket(mediaOutput->m_mediaFilename);
    }
    if (!mediaOutput->Start(0)) {
        LogErr(Loggers::MediaOut, "Could not start media %s\n", mediaOutput->m_mediaFilename.c_str());
        // A failed start leaves nothing open, so the next call for this name opens the file again.
        delete mediaOutput;
        mediaOutput = nullptr;
        return 0;
    }
    // Carries the name that was asked for; MEDIA_STOPPED carries the output's own file name, which
    // can differ on a remote.
    CommandManager::INSTANCE.TriggerPreset("MEDIA_STARTED", {{"MEDIA_NAME", mediaName}});
    return 1;
}

// Returns 0 whether or not anything was open, so callers may call it without checking first.
int CloseMediaOutput() {
    LogDebug(Loggers::MediaOut, "CloseMediaOutput()\n");
    mediaOutputStatus.status = 0;
    std::unique_lock lock(mediaOutputLock);
    if (!mediaOutput) {
        return 0;
    }
    if (mediaOutput->IsPlaying()) {
        lock.unlock();
        mediaOutput->Stop();
        lock.lock();
    }
    // The sync packet and the preset read the file name from the output, so both come before the
    // delete.
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaSyncStopPacket(mediaOutput->m_mediaFilename);
    }
    CommandManager::INSTANCE.TriggerPreset("MEDIA_STOPPED", {{"MEDIA_NAME", mediaOutput->m_mediaFilename}});
    delete mediaOutput;
    mediaOutput = nullptr;
    // Cleared before the callback, so plug-ins receive empty details along with the empty media
    // name.
    MediaDetails::INSTANCE.Clear();
    Json::Value playlistDesc;
    playlistDesc["name"] = REMOTE_NAME;
    playlistDesc["desc"] = REMOTE_DESC;
    playlistDesc["currentEntry"] = mediaEntry("");
    PluginManager::INSTANCE.mediaCallback(playlistDesc, MediaDetails::INSTANCE);
    return 0;
}

// The name is resolved as audio, then as video, and each result is compared with the playing file.
// On host show1, song.mp3 thus matches a running song-show1.mp3, and on a remote it matches a
// running song.mp4. A name with no file behind it matches nothing, even when it equals the playing
// name.
bool MatchesRunningMediaFilename(const std::string& mediaName) {
    if (!mediaOutput) {
        return false;
    }
    const std::string& playing = mediaOutput->m_mediaFilename;
    std::string audio = mediaName;
    if (HasAudioForMedia(audio) && (playing == audio || playing == mediaName)) {
        return true;
    }
    std::string video = mediaName;
    return HasVideoForMedia(video) && (playing == video || playing == mediaName);
}

void UpdateMasterMediaPosition(const std::string& mediaName, float masterSeconds) {
    if (!remoteMode()) {
        return;
    }
    if (!MatchesRunningMediaFilename(mediaName)) {
        // StartMediaOutput finds the output just opened here and starts it without opening it a
        // second time.
        OpenMediaOutput(mediaName);
        StartMediaOutput(mediaName);
    }
    masterMediaPosition = masterSeconds;
    std::lock_guard lock(mediaOutputLock);
    // Null when this system has no file for the master's media or it failed to start.
    if (mediaOutput) {
        mediaOutput->AdjustSpeed(masterSeconds);
    }
}

void CleanupMediaOutput() {
    CloseMediaOutput();
}
