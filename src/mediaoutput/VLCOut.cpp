/*
 * Plays one media through libvlc and reports its progress in a MediaOutputStatus. The constructor
 * settles the video output name, finds the media and has VLCInternalData build a player on an
 * instance shared by all outputs of that name. Start begins playback; Process, called repeatedly,
 * reads the player's state and clock, fills the status and passes the position to the sync packets
 * and the channel output. AdjustSpeed works from the position Process last stored. Player events
 * reach the owner's virtual hooks on libvlc's threads. Stop frees the player for good, so a
 * stopped output cannot be started again.
 */
#include "mediaoutput/VLCOut.h"

#include <stdlib.h>
#include <vlc/vlc.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "mediaoutput/MediaFiles.h"
#include "mediaoutput/VLCRateSync.h"
#include "sync/MultiSync.h"

namespace {

const char* const NO_DEVICE_WARNING = "Could not create Video Ouput Device.";

// libvlc errors that a system without a desktop or a display always shows.
const char* const IGNORES[] = {
    "parent window not available",
    "window not available",
    "Failed to get xlease",
    "Failed to set atomic cap",
    "buffer deadlock prevented",
    "cannot estimate delay: Input/output error",
    "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11",
    "kms window error: cannot open /dev/dri/card0",
    "cannot open /dev/dri/card0",
};

// Compares the whole formatted message, so a text that differs in one word, such as another card
// number, is still logged as a warning.
bool ignoredError(const char* text) {
    for (const char* ignored : IGNORES) {
        if (strcmp(text, ignored) == 0) {
            return true;
        }
    }
    return false;
}

// Maps libvlc's levels to this program's: debug becomes excessive, notice and warning become
// debug, errors become warnings unless listed in IGNORES. Formatting is skipped when the level
// would not be logged. The buffer is local because libvlc may log from several threads at once,
// and longer messages are cut to fit it.
void logCallback(void*, int level, const libvlc_log_t*, const char* fmt, va_list args) {
    char line[512];
    switch (level) {
    case LIBVLC_DEBUG:
        if (WillLog(LOG_EXCESSIVE, Loggers::MediaOut)) {
            vsnprintf(line, sizeof(line), fmt, args);
            LogExcess(Loggers::MediaOut, "%s\n", line);
        }
        break;
    case LIBVLC_NOTICE:
    case LIBVLC_WARNING:
        if (WillLog(LOG_DEBUG, Loggers::MediaOut)) {
            vsnprintf(line, 255, fmt, args);
            LogDebug(Loggers::MediaOut, "%s\n", line);
        }
        break;
    case LIBVLC_ERROR:
        if (WillLog(LOG_WARN, Loggers::MediaOut)) {
            vsnprintf(line, 255, fmt, args);
            if (ignoredError(line)) {
                LogExcess(Loggers::MediaOut, "%s\n", line);
            } else {
                LogWarn(Loggers::MediaOut, "%s\n", line);
            }
        }
        break;
    default:
        break;
    }
}

// Connected unless the connector's status file says otherwise; a connector
// without one is taken as connected.
bool connectorConnected(const std::string& name) {
    // The same connector name can only be looked up per card, so cards 0 to 5 are tried in order
    // and the first one with a status file for it decides.
    for (int card = 0; card <= 5; card++) {
        const std::string status = SystemPath("/sys/class/drm/card" + std::to_string(card) + "-" + name + "/status");
        if (FileExists(status)) {
            // The search is for "disconnected" because "connected" is part of both words and would
            // match either state. Any other text, such as "unknown", counts as connected.
            return GetFileContents(status).find("disconnected") == std::string::npos;
        }
    }
    return true;
}

// One libvlc instance per video output name for the life of the process.
class VLCManager {
public:
    ~VLCManager() {
        for (auto& [name, instance] : instances) {
            libvlc_release(instance);
        }
    }

    // Null, with a warning, when libvlc refuses the arguments; the next
    // output on that name tries again.
    libvlc_instance_t* instanceFor(const std::string& name) {
        // Held across libvlc_new, so two outputs starting together on a new name cannot each
        // create an instance.
        std::lock_guard guard(lock);
        auto found = instances.find(name);
        if (found != instances.end()) {
            return found->second;
        }
        // Read only when the name has no instance yet. A later change to the settings or to the
        // connector's state does not reach a name that already has one.
        const std::vector<std::string> args = VLCInstanceArguments(name);
        // These pointers refer to the strings in args, which must stay alive and unchanged until
        // libvlc_new returns.
        std::vector<const char*> argv;
        std::string written;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
            written += (written.empty() ? "" : " ") + arg;
        }
        libvlc_instance_t* instance = libvlc_new(int(argv.size()), argv.data());
        if (!instance) {
            LogErr(Loggers::MediaOut,
                   "libvlc could not start for the video output %s with the arguments \"%s\": %s; check the "
                   "settings VideoOutput and VLCOptions\n",
                   name.c_str(), written.c_str(), libvlc_errmsg() ? libvlc_errmsg() : "no reason given");
            WarningHolder::AddWarningTimeout(NO_DEVICE_WARNING, 60);
            return nullptr;
        }
        libvlc_log_set(instance, logCallback, nullptr);
        instances[name] = instance;
        return instance;
    }

private:
    std::mutex lock;
    std::map<std::string, libvlc_instance_t*> instances;
};

VLCManager vlcManager;

bool isUrl(const std::string& name) {
    return startsWith(name, "http://") || startsWith(name, "https://");
}

// Gives the part after the last dot in lower case, "Show.MP4" becoming "mp4", and an empty string
// for a name without a dot.
std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : toLowerCopy(name.substr(dot + 1));
}

// Lets VLCRateSync act on a libvlc player without knowing libvlc. It borrows the player, so it
// must not outlive it; AdjustSpeed makes one for each call.
class PlayerRate : public PlaybackRateControl {
public:
    explicit PlayerRate(libvlc_media_player_t* player) : player(player) {}
    void setRate(float rate) override { libvlc_media_player_set_rate(player, rate); }
    void setTimeMs(int64_t ms) override { libvlc_media_player_set_time(player, ms); }

private:
    libvlc_media_player_t* player;
};

} // namespace

// The libvlc handles and clock state behind one output. Event callbacks receive this object's
// address, so it must not move, and it has no destructor that frees the handles: release() has to
// run first, which ~VLCOutput ensures through Close and Stop.
struct VLCInternalData {
    VLCInternalData(VLCOutput* owner, std::string videoOutputName, std::string mediaPath, int loopCount)
        : owner(owner),
          videoOutputName(std::move(videoOutputName)),
          mediaPath(std::move(mediaPath)),
          loopCount(loopCount) {}

    VLCOutput* owner;
    std::string videoOutputName;
    std::string mediaPath;
    int loopCount;
    // Null until load() succeeds and again after release(); HasMedia tests this pointer alone.
    libvlc_media_player_t* player = nullptr;
    libvlc_media_t* media = nullptr;
    // Created by the first volume adjustment, null before it.
    libvlc_equalizer_t* equalizer = nullptr;
    // 0 means not known yet and makes Process ask libvlc again.
    int64_t lengthMs = 0;
    // The last time libvlc reported and, below, the wall clock when that value first appeared.
    // Process extrapolates from the pair; a wall clock of 0 means nothing has been recorded yet.
    int64_t lastTimeMs = 0;
    int64_t lastTimeWallMs = 0;
    VLCRateSync rateSync;

    bool load();
    void release();
    void listen();
    void readLength(MediaOutputStatus& status);

    static void starting(const libvlc_event_t*, void* self);
    static void playing(const libvlc_event_t*, void* self);
    static void seekable(const libvlc_event_t*, void* self);
    static void stopping(const libvlc_event_t*, void* self);
    static void stopped(const libvlc_event_t*, void* self);
};

// Builds media and player but does not start them. On failure it returns false with both pointers
// null, so callers can rely on HasMedia instead of the result.
bool VLCInternalData::load() {
    libvlc_instance_t* instance = vlcManager.instanceFor(videoOutputName);
    if (!instance) {
        return false;
    }
    // A path would turn "http://host/a.mp3" into a file name.
    media = isUrl(mediaPath) ? libvlc_media_new_location(instance, mediaPath.c_str())
                             : libvlc_media_new_path(instance, mediaPath.c_str());
    if (!media) {
        LogErr(Loggers::MediaOut, "libvlc could not take the media %s\n", mediaPath.c_str());
        return false;
    }
    // input-repeat counts the extra rounds after the first, so a loopCount of 3 becomes
    // input-repeat=2, and 1 needs no option.
    if (loopCount > 1) {
        libvlc_media_add_option(media, ("input-repeat=" + std::to_string(loopCount - 1)).c_str());
    }
    player = libvlc_media_player_new_from_media(media);
    if (!player) {
        LogErr(Loggers::MediaOut, "libvlc could not make a player for %s\n", mediaPath.c_str());
        release();
        return false;
    }
    // Attached before anything can call play, so the opening event is not missed.
    listen();
    lengthMs = libvlc_media_player_get_length(player);
    // Only warns; the media still loads and plays.
    if (startsWith(getSetting("AudioCardType"), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
    return true;
}

void VLCInternalData::listen() {
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
    libvlc_event_attach(events, libvlc_MediaPlayerEndReached, stopping, this);
    libvlc_event_attach(events, libvlc_MediaPlayerStopped, stopped, this);
    libvlc_event_attach(events, libvlc_MediaPlayerOpening, starting, this);
    libvlc_event_attach(events, libvlc_MediaPlayerPlaying, playing, this);
    libvlc_event_attach(events, libvlc_MediaPlayerSeekableChanged, seekable, this);
}

// Stops the player before letting go of it and the media. Each pointer is reset to null, so a
// second call does nothing and HasMedia turns false.
void VLCInternalData::release() {
    if (player) {
        libvlc_media_player_stop(player);
        libvlc_media_player_release(player);
        player = nullptr;
    }
    if (media) {
        libvlc_media_release(media);
        media = nullptr;
    }
    if (equalizer) {
        libvlc_audio_equalizer_release(equalizer);
        equalizer = nullptr;
    }
}

// Stores the length and resets the remaining time to all of it: 125400 ms gives 125 seconds
// remaining and a total of 2 minutes 5 seconds. Process calls it again while the length is 0,
// since libvlc may not know it right after play.
void VLCInternalData::readLength(MediaOutputStatus& status) {
    lengthMs = libvlc_media_player_get_length(player);
    const int seconds = int(lengthMs / 1000);
    status.secondsRemaining = seconds;
    status.subSecondsRemaining = 0;
    status.minutesTotal = seconds / 60;
    status.secondsTotal = seconds % 60;
}

void VLCInternalData::starting(const libvlc_event_t*, void* self) {
    auto* data = static_cast<VLCInternalData*>(self);
    LogDebug(Loggers::MediaOut, "VLCOutput - Starting(%p)\n", self);
    mediaOutputStatus.mediaLoading = true;
    data->owner->Starting();
}

void VLCInternalData::playing(const libvlc_event_t*, void* self) {
    auto* data = static_cast<VLCInternalData*>(self);
    LogDebug(Loggers::MediaOut, "VLCOutput - Playing(%p)\n", self);
    mediaOutputStatus.mediaLoading = false;
    data->owner->Playing();
}

// Being able to seek is also taken as a sign that loading is over, so the owner's Playing() can be
// called more than once for one media and must allow for that.
void VLCInternalData::seekable(const libvlc_event_t*, void* self) {
    auto* data = static_cast<VLCInternalData*>(self);
    LogDebug(Loggers::MediaOut, "VLCOutput - Seekable(%p)\n", self);
    mediaOutputStatus.mediaLoading = false;
    data->owner->Playing();
}

void VLCInternalData::stopping(const libvlc_event_t*, void* self) {
    LogDebug(Loggers::MediaOut, "VLCOutput - Stopping(%p)\n", self);
    static_cast<VLCInternalData*>(self)->owner->Stopping();
}

void VLCInternalData::stopped(const libvlc_event_t*, void* self) {
    LogDebug(Loggers::MediaOut, "VLCOutput - Stopped(%p)\n", self);
    static_cast<VLCInternalData*>(self)->owner->Stopped();
}

// Puts together the video options, then the ALSA audio output without an interface, then the words
// of VLCOptions. Video is switched off for "--Disabled--" and for a connector that reports itself
// disconnected, so audio still plays there.
std::vector<std::string> VLCInstanceArguments(const std::string& name) {
    std::vector<std::string> args;
    if (name == "--Disabled--") {
        args.push_back("--no-video");
    } else {
        args.insert(args.end(), {"--no-osd", "--avcodec-hw", getSettingInt("HardwareDecoding") != 0 ? "any" : "none"});
        if (connectorConnected(name)) {
            args.insert(args.end(), {"-V", "drm_vout", "--drm-vout-display", name, "--drm-vout-no-modeset"});
        } else {
            LogWarn(Loggers::MediaOut, "%s is not connected, disabling video\n", name.c_str());
            args.push_back("--no-video");
        }
    }
    args.insert(args.end(), {"-A", "alsa", "-I", "dummy"});
    for (const std::string& word : split(getSetting("VLCOptions"), ' ')) {
        // Doubled or trailing spaces in the setting would otherwise become empty arguments.
        if (!word.empty()) {
            args.push_back(word);
        }
    }
    return args;
}

void SetDesktopDisplayOnce() {
    // A DISPLAY that is already set is kept, even an empty one, because getenv returns null only
    // for a missing variable.
    if (FileExists(SystemPath("/etc/vyr/desktop")) && !getenv("DISPLAY")) {
        setenv("DISPLAY", ":0", 0);
    }
}

// Leaves m_vlcData null when the file is not found, and without a player when loading fails;
// neither throws, and HasMedia tells the caller. The status object is kept by pointer and must
// outlive this output, whose destructor still reads it.
VLCOutput::VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput,
                     int loopCount)
    : m_allowSpeedAdjust(getSettingInt("remoteIgnoreSync") == 0) {
    LogExcess(Loggers::MediaOut, "VLCOutput::VLCOutput(%s)\n", mediaFilename.c_str());
    std::string vo = videoOutput;
    if (vo == "--hdmi--" || vo == "--HDMI--") {
        vo = getSetting("VideoOutput");
    }
    if (vo.empty()) {
        vo = "HDMI-A-1";
    }
    // A name without a dot says nothing about its type and keeps its video output.
    if (mediaFilename.find('.') != std::string::npos && !IsExtensionVideo(lowerExtension(mediaFilename))) {
        vo = "--Disabled--";
    }
    status->status = 0;
    status->secondsElapsed = 0;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0;
    m_mediaOutputStatus = status;

    std::string mediaPath;
    if (isUrl(mediaFilename)) {
        mediaPath = mediaFilename;
    } else {
        mediaPath = FindMediaFile(mediaFilename);
        if (mediaPath.empty()) {
            return;
        }
    }
    m_mediaFilename = mediaFilename;
    m_vlcData = std::make_unique<VLCInternalData>(this, vo, mediaPath, loopCount);
    m_vlcData->load();
}

// Virtual calls made during destruction no longer reach a derived class, so its event hooks do not
// run for a stop made here. A derived class that needs them must call Stop itself beforehand.
VLCOutput::~VLCOutput() {
    LogExcess(Loggers::MediaOut, "VLCOutput::~VLCOutput(%p) %0.3f\n", (void*)m_vlcData.get(),
              m_mediaOutputStatus->mediaSeconds.load());
    VLCOutput::Close();
}

bool VLCOutput::HasMedia() const {
    return m_vlcData && m_vlcData->player;
}

// Returns 1 once libvlc accepts the play request. Without a player, or when libvlc refuses, it
// returns 0 and leaves the status at 0.
int VLCOutput::Start(int msOffset) {
    LogDebug(Loggers::MediaOut, "VLCOutput::Start(%p, %d) %0.3f\n", (void*)m_vlcData.get(), msOffset,
             m_mediaOutputStatus->mediaSeconds.load());
    if (!HasMedia()) {
        m_mediaOutputStatus->status = 0;
        return 0;
    }
    mediaOutputStatus.setActiveVideoOutput(m_vlcData->videoOutputName);
    if (msOffset > 0) {
        // A seek from libvlc's event thread, which holds its event lock,
        // takes the player's lock in the order opposite to the main
        // thread's calls and may deadlock; the media starts there instead.
        char option[48];
        // Milliseconds become seconds with three decimals, so 2500 gives ":start-time=2.500". The
        // option has to be on the media before play is called.
        snprintf(option, sizeof(option), ":start-time=%.3f", msOffset / 1000.0);
        libvlc_media_add_option(m_vlcData->media, option);
    }
    if (libvlc_media_player_play(m_vlcData->player) != 0) {
        LogErr(Loggers::MediaOut, "libvlc could not play %s\n", m_vlcData->mediaPath.c_str());
        m_mediaOutputStatus->status = 0;
        return 0;
    }
    m_vlcData->readLength(*m_mediaOutputStatus);
    m_mediaOutputStatus->status = 1;
    return 1;
}

// Can be called repeatedly: the first call frees the player, later ones only set the status to 0
// again. It returns 1 either way.
int VLCOutput::Stop() {
    LogDebug(Loggers::MediaOut, "VLCOutput::Stop(%p) %0.3f\n", (void*)m_vlcData.get(),
             m_mediaOutputStatus->mediaSeconds.load());
    if (m_vlcData && m_vlcData->player) {
        m_vlcData->release();
        mediaOutputStatus.setActiveVideoOutput("");
    }
    m_mediaOutputStatus->status = 0;
    return 1;
}

int VLCOutput::Close() {
    LogDebug(Loggers::MediaOut, "VLCOutput::Close() %0.3f\n", m_mediaOutputStatus->mediaSeconds.load());
    Stop();
    return 0;
}

int VLCOutput::IsPlaying() {
    return m_mediaOutputStatus->status == 1;
}

// Returns 1 while the media plays and 0 once it has ended or when there is no player.
int VLCOutput::Process() {
    if (!HasMedia()) {
        return 0;
    }
    VLCInternalData& data = *m_vlcData;
    MediaOutputStatus& record = *m_mediaOutputStatus;
    int64_t time = libvlc_media_player_get_time(data.player);
    if (data.lengthMs == 0) {
        data.readLength(record);
    }
    // The player's state, not is_playing: between the rounds of a looped
    // media it briefly plays nothing, and a media that ends before its clock
    // moved (a start offset near its end) stays at time 0.
    const libvlc_state_t state = libvlc_media_player_get_state(data.player);
    // An error counts as an end too, so a media that fails midway does not leave the status at
    // playing.
    const bool ended = state == libvlc_Ended || state == libvlc_Error || state == libvlc_Stopped;
    if (ended) {
        record.status = 0;
        mediaOutputStatus.setActiveVideoOutput("");
        libvlc_media_player_stop(data.player);
        // The finished player's own clock is not used; the position is reported as the full
        // length.
        time = data.lengthMs;
    }
    // libvlc updates its time in steps; between them the clock carries on.
    const int64_t now = int64_t(GetTimeMS());
    int64_t t = time;
    // With an unchanged reading of 4000 ms first seen 50 ms ago, t becomes 4050. A reading of 0
    // stays 0, so the position does not run ahead while the player has not begun to move.
    if (time == data.lastTimeMs && data.lastTimeWallMs != 0) {
        t = time != 0 ? time + (now - data.lastTimeWallMs) : 0;
    } else {
        data.lastTimeMs = time;
        data.lastTimeWallMs = now;
    }
    // Subseconds are hundredths: at t = 61234 of 125400 ms this gives 61 s and 23 elapsed, 64 s
    // and 16 remaining, and mediaSeconds 61.234.
    record.secondsElapsed = int(float(t) / 1000.0f);
    record.subSecondsElapsed = int((t / 10) % 100);
    record.mediaSeconds = float(t) / 1000.0f;
    record.secondsRemaining = int((data.lengthMs - t) / 1000);
    record.subSecondsRemaining = int(((data.lengthMs - t) / 10) % 100);
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaSyncPacket(m_mediaFilename, record.mediaSeconds);
    }
    LogExcess(Loggers::MediaOut, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n", record.secondsElapsed.load(),
              record.subSecondsElapsed.load(), record.secondsRemaining.load(), record.minutesTotal.load(),
              record.secondsTotal.load());
    CalculateNewChannelOutputDelay(record.mediaSeconds);
    return record.status == 1;
}

// Uses the position from the last Process call, so it is only as fresh as that call. The result is
// 1 whether or not anything was adjusted; a nonzero remoteIgnoreSync, read once in the
// constructor, turns the correction off.
int VLCOutput::AdjustSpeed(float masterMediaPosition) {
    if (!HasMedia() || !m_allowSpeedAdjust) {
        return 1;
    }
    PlayerRate rate(m_vlcData->player);
    m_vlcData->rateSync.adjust(m_mediaOutputStatus->mediaSeconds, m_mediaOutputStatus->status == 1,
                               masterMediaPosition, rate);
    return 1;
}

float VLCOutput::VolumeAdjustmentDb() const {
    return m_vlcData && m_vlcData->equalizer ? libvlc_audio_equalizer_get_preamp(m_vlcData->equalizer) : 0.0f;
}

// Moves the preamp by a percentage of the distance left to the limit, starting from its present
// value, so calls add up but never pass 20 dB either way. From 0 dB, 50 gives 10 dB, another 50
// gives 15 dB, and -50 then gives -2.5 dB. An adjustment of 0 changes nothing.
void VLCOutput::SetVolumeAdjustment(int adjustment) {
    if (!HasMedia() || adjustment == 0) {
        return;
    }
    adjustment = std::clamp(adjustment, -100, 100);
    LogDebug(Loggers::MediaOut, "Volume Adjustment:\t%d\n", adjustment);
    VLCInternalData& data = *m_vlcData;
    if (!data.equalizer) {
        // A new equalizer is flat at 0 dB; libvlc's presets are not (the
        // first lifts everything by 12 dB).
        data.equalizer = libvlc_audio_equalizer_new();
        libvlc_audio_equalizer_set_preamp(data.equalizer, 0.0f);
    }
    const float preamp = libvlc_audio_equalizer_get_preamp(data.equalizer);
    const float distance = adjustment > 0 ? 20.0f - preamp : preamp + 20.0f;
    libvlc_audio_equalizer_set_preamp(data.equalizer, preamp + float(adjustment) * distance / 100.0f);
    // Needed after each change, because the player takes over the equalizer's values at this call
    // and does not follow later edits.
    libvlc_media_player_set_equalizer(data.player, data.equalizer);
}
