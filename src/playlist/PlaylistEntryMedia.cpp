/*
 * Takes one media output through open, start, tick, pause and close. PreparePlay picks the file
 * and OpenCurrentFile opens its output, tells the remotes and publishes it; StartOutput starts it,
 * Process watches it until it no longer plays, and CloseMediaOutput takes it down. Pause closes
 * the output but keeps a copy of mediaOutputStatus, and Resume opens the same file again and
 * starts it at the saved position. m_mediaLock guards the output pointer and is not recursive, so
 * CloseMediaOutput, which takes it, must be called without it.
 */
#include "playlist/PlaylistEntryMedia.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "PluginManager.h"
#include "base/events.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "mediaoutput/MediaDetails.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistClock.h"
#include "playlist/PlaylistEntryFactory.h"
#include "sync/MultiSync.h"

namespace {

const char* const STATUS_TOPIC = "playlist/media/status";
const char* const TITLE_TOPIC = "playlist/media/title";
const char* const ARTIST_TOPIC = "playlist/media/artist";

const PlaylistEntryRegistration registration("media", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryMedia>(playlist, parent);
});

// Reads the pid under the output's own lock, the one HandleSigChild holds when it clears the pid.
// Where both locks are needed, m_mediaLock is taken first and this one second.
int childPidOf(MediaOutputBase& output) {
    std::lock_guard<std::mutex> guard(output.m_outputLock);
    return output.m_childPid;
}

// Joins the split total into milliseconds: 3 minutes 25 seconds give (3 * 60 + 25) * 1000 =
// 205000. The sum is made in 64 bits, and a negative total becomes 0, which stands for unknown.
uint64_t totalMS(const MediaOutputStatus& record) {
    const int64_t total = (int64_t(record.minutesTotal) * 60 + record.secondsTotal) * 1000;
    return total > 0 ? uint64_t(total) : 0;
}

} // namespace

PlaylistEntryMedia::PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent), m_randomSeed(unsigned(time(nullptr))) {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::PlaylistEntryMedia()\n");
    m_type = "media";
}

PlaylistEntryMedia::~PlaylistEntryMedia() = default;

int PlaylistEntryMedia::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::Init()\n");
    if (!config.isObject()) {
        LogErr(Loggers::Playlist, "Media entry: the entry is not a JSON object\n");
        return 0;
    }
    try {
        if (config.isMember("fileMode")) {
            m_fileMode = jsonString(config, "fileMode", "single");
        }
        // Every mode but "single" draws from a folder. GetFileList has no folder for an
        // unrecognised mode and returns 0, so such an entry is refused here.
        if (m_fileMode != "single") {
            m_mediaPrefix = jsonString(config, "mediaPrefix", "");
            if (GetFileList() == 0) {
                LogErr(Loggers::Playlist, "Error, no files found when trying to play random file in %s mode\n",
                       m_fileMode.c_str());
                return 0;
            }
            SetMediaFilename(GetNextRandomFile());
        } else if (!config.isMember("mediaName")) {
            LogErr(Loggers::Playlist, "Missing mediaName entry\n");
            return 0;
        } else {
            SetMediaFilename(jsonString(config, "mediaName", ""));
        }
        if (config.isMember("videoOut")) {
            m_videoOutput = jsonString(config, "videoOut", "--Default--");
        }
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Media entry: %s\n", e.what());
        return 0;
    }
    m_pausedTime = -1;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryMedia::GetFileList() {
    m_files.clear();
    std::string folder;
    if (m_fileMode == "randomVideo") {
        folder = getVyrMediaDir() + "/videos";
    } else if (m_fileMode == "randomAudio") {
        folder = getVyrMediaDir() + "/music";
    }
    if (!folder.empty()) {
        namespace fs = std::filesystem;
        std::error_code error;
        // The error-code overloads report file system errors without throwing. An error in the
        // walk ends it but keeps the files found so far; an error on a single entry lands in
        // notAFile and only skips that entry.
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code notAFile;
            if (!it->is_regular_file(notAFile)) {
                continue;
            }
            const fs::path& path = it->path();
            if (!m_mediaPrefix.empty()) {
                // The prefix is compared, with regard to case, to the file name without folder and
                // extension: "Show" takes "xmas/Show01.mp3" but not "Show/intro.mp3".
                if (!path.stem().string().starts_with(m_mediaPrefix)) {
                    continue;
                }
                LogDebug(Loggers::Playlist, "match: %s\n", path.c_str());
            }
            m_files.push_back(path.string());
        }
        if (error) {
            LogWarn(Loggers::Playlist, "Could not read the media folder %s: %s\n", folder.c_str(),
                    error.message().c_str());
        }
    }
    LogDebug(Loggers::Playlist, "%d files in %s directory\n", int(m_files.size()), folder.c_str());
    return int(m_files.size());
}

std::string PlaylistEntryMedia::GetNextRandomFile() {
    if (m_files.empty() && GetFileList() == 0) {
        LogWarn(Loggers::Playlist, "No files found in GetNextRandomFile()\n");
        return "";
    }
    // With 3 files left and a random value of 7, 7 % 3 picks index 1. The name is moved out and
    // its slot erased, so it is not drawn again until the list is read anew.
    const size_t at = size_t(rand_r(&m_randomSeed)) % m_files.size();
    std::string file = std::move(m_files[at]);
    m_files.erase(m_files.begin() + long(at));
    LogDebug(Loggers::Playlist, "GetNextRandomFile() = %s\n", file.c_str());
    return file;
}

// Returns a copy, since a reference would be read after the unlock, while the playlist thread may
// be setting the next name.
std::string PlaylistEntryMedia::MediaFilename() const {
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_mediaFilename;
}

void PlaylistEntryMedia::SetMediaFilename(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_mediaFilename = name;
}

std::string PlaylistEntryMedia::VideoOutputFor(const std::string& requested) {
    return requested == "--Default--" || requested.empty() ? DefaultVideoOutput() : requested;
}

void PlaylistEntryMedia::WaitOutOpenStartDelay(int64_t openTime, int64_t marginMs) {
    if (openTime == 0 || !MultiSync::INSTANCE.sendingSync()) {
        return;
    }
    const std::shared_ptr<PlaylistClock> clock = PlaylistClock::Current();
    // What is left of the delay: a setting of 500 ms, an open 200 ms ago and a margin of 50 ms
    // leave 250 ms to sleep. Zero or less means that the time has already passed.
    const int64_t rest = int64_t(getSettingInt("openStartDelay")) - (int64_t(clock->NowMS()) - openTime) - marginMs;
    if (rest > 0) {
        LogDebug(Loggers::Playlist, "Waiting %lld ms for the remotes to open their media\n", (long long)rest);
        clock->SleepMS(uint64_t(rest));
    }
}

// The only place that changes m_outputOpen, so that the flag follows the pointer; set the pointer
// through this method. The assignment also destroys an output still held.
void PlaylistEntryMedia::SetOutput(std::unique_ptr<MediaOutputBase> output) {
    m_mediaOutput = std::move(output);
    m_outputOpen = m_mediaOutput != nullptr;
}

int PlaylistEntryMedia::OpenMediaOutput() {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::OpenMediaOutput() - Starting\n");
    if (m_outputOpen) {
        CloseMediaOutput();
    }
    const std::string file = MediaFilename();
    if (file.find('.') == std::string::npos) {
        LogWarn(Loggers::MediaOut, "Unable to determine extension of media file %s\n", file.c_str());
        return 0;
    }
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia - Starting %s\n", file.c_str());
    // Fills the shared MediaDetails before it is read: the plug-ins get it just below, and
    // OpenCurrentFile publishes its title and artist.
    MediaDetails::INSTANCE.ParseMedia(file);
    // Spares GetLengthInMS a second parse of the same file.
    if (m_length == 0) {
        m_length = uint64_t(std::max(MediaDetails::INSTANCE.lengthSeconds(), 0)) * 1000;
    }
    PluginManager::INSTANCE.mediaCallback(m_parentPlaylist ? m_parentPlaylist->GetInfo() : Json::Value(Json::objectValue),
                                          MediaDetails::INSTANCE);
    std::unique_ptr<MediaOutputBase> output(CreateMediaOutput(file, VideoOutputFor(m_videoOutput)));
    if (!output) {
        LogErr(Loggers::MediaOut, "No Media Output handler for %s\n", file.c_str());
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        SetOutput(std::move(output));
    }
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::OpenMediaOutput() - Complete\n");
    return 1;
}

int PlaylistEntryMedia::CloseMediaOutput() {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::CloseMediaOutput()\n");
    mediaOutputStatus.status = 0;
    std::unique_ptr<MediaOutputBase> output;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        if (!m_mediaOutput) {
            return 0;
        }
        // Ownership moves to the local pointer, so that the stop packet, Stop and the deletion at
        // the return run without m_mediaLock. SetOutput(nullptr) then has only the flag left to
        // clear.
        output = std::move(m_mediaOutput);
        SetOutput(nullptr);
    }
    // The output's own name: a random entry has drawn the next file before
    // it closes the last one.
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaSyncStopPacket(output->m_mediaFilename);
    }
    // A child player is told to stop; the outputs of this process stop as
    // they are deleted.
    if (childPidOf(*output) != 0) {
        output->Stop();
    }
    return 1;
}

int PlaylistEntryMedia::PreparePlay() {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::PreparePlay()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_pausedTime = -1;  // a new play, even of an entry stopped while paused
    ZeroPosition();
    if (m_fileMode != "single") {
        if (m_files.empty() && GetFileList() == 0) {
            LogErr(Loggers::Playlist, "Error, no files found when trying to play random file in %s mode\n",
                   m_fileMode.c_str());
            return 0;
        }
        SetMediaFilename(GetNextRandomFile());
        m_length = 0;  // learned again for the new file
    }
    return OpenCurrentFile();
}

int PlaylistEntryMedia::OpenCurrentFile() {
    if (!OpenMediaOutput()) {
        FinishPlay();
        return 0;
    }
    const std::string file = MediaFilename();
    if (MultiSync::INSTANCE.sendingSync()) {
        MultiSync::INSTANCE.SendMediaOpenPacket(file);
    }
    // Taken after the open packet went out, so that WaitOutOpenStartDelay counts from the moment
    // the remotes were told.
    m_openTime = int64_t(PlaylistClock::Current()->NowMS());
    PublishMedia(file, MediaDetails::INSTANCE.title(), MediaDetails::INSTANCE.artist());
    return 1;
}

bool PlaylistEntryMedia::StartOutput(int msOffset) {
    {
        // The lock ends with this block because CloseMediaOutput below takes it again. The start
        // packet goes out before the local Start, so a slow start here does not hold up the
        // remotes.
        std::lock_guard<std::mutex> guard(m_mediaLock);
        if (!m_mediaOutput) {
            return false;
        }
        if (MultiSync::INSTANCE.sendingSync()) {
            MultiSync::INSTANCE.SendMediaSyncStartPacket(MediaFilename());
        }
        if (m_mediaOutput->Start(msOffset)) {
            return true;
        }
        LogErr(Loggers::MediaOut, "Could not start media %s\n", m_mediaOutput->m_mediaFilename.c_str());
    }
    // The remotes were told to start the file and the topics name it; the
    // close and the empty topics say that it does not play.
    CloseMediaOutput();
    PublishMedia("", "", "");
    return false;
}

int PlaylistEntryMedia::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::StartPlaying()\n");
    WaitOutOpenStartDelay(m_openTime, 0);
    // An output opened ahead by the owner is started without asking CanPlay
    // again: the owner asked when it opened it.
    if (!m_outputOpen && (!PreparePlay() || !m_outputOpen)) {
        // Also reached when PreparePlay, which is virtual, reports success without an open output:
        // there would be nothing to start.
        return 0;
    }
    LearnLengthFromRecord(uint64_t(mediaOutputStatus.mediaSeconds * 1000));
    ResetChannelOutputFrameNumber();
    if (!StartOutput(0)) {
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryMedia::Process() {
    // Held across the output's Process and IsPlaying so that HandleSigChild cannot delete it in
    // between, and released before CloseMediaOutput, which locks it again.
    std::unique_lock<std::mutex> lock(m_mediaLock);
    if (!m_mediaOutput) {
        FinishPlay();
        return 1;
    }
    m_mediaOutput->Process();
    if (!m_mediaOutput->IsPlaying()) {
        FinishPlay();
        lock.unlock();
        CloseMediaOutput();
        PublishMedia("", "", "");
    }
    return 1;
}

int PlaylistEntryMedia::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::Stop()\n");
    CloseMediaOutput();
    PublishMedia("", "", "");
    ZeroPosition();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryMedia::Pause() {
    // Nothing plays that could go on later.
    if (!m_outputOpen || IsPausedNow()) {
        return;
    }
    // The order matters to readers on other threads: the copy is filled before m_pausedTime makes
    // StatusRecord use it, and m_pausedTime is set before the close clears m_outputOpen, so
    // HasStatus stays true throughout. The close also zeroes the live status, so the copy must
    // come first.
    m_pausedStatus = mediaOutputStatus;
    const uint64_t elapsed = ElapsedMS(m_pausedStatus);
    LearnLengthFromRecord(elapsed);
    m_pausedTime = int(elapsed);
    CloseMediaOutput();
    PublishMedia("", "", "");
}

bool PlaylistEntryMedia::IsPaused() {
    return IsPausedNow();
}

void PlaylistEntryMedia::Resume() {
    const int pausedTime = m_pausedTime;
    // Negative means not paused; 0 is a real position, a pause at the very start.
    if (pausedTime < 0) {
        return;
    }
    // A failed open has finished the entry; a failed start leaves no output,
    // and the next tick finishes it.
    if (OpenCurrentFile() && StartOutput(pausedTime)) {
        // Put back while m_pausedTime still keeps readers on the saved copy. Clearing m_pausedTime
        // last moves them to a record that already shows the paused position.
        mediaOutputStatus = m_pausedStatus;
    }
    m_pausedTime = -1;
}

int PlaylistEntryMedia::HandleSigChild(int pid) {
    LogDebug(Loggers::Playlist, "PlaylistEntryMedia::HandleSigChild(%d)\n", pid);
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        // Without the test for pid <= 0, a 0 would match an output that has no child process.
        // Returning 0 tells the caller that the pid is not this entry's.
        if (!m_mediaOutput || pid <= 0 || childPidOf(*m_mediaOutput) != pid) {
            return 0;
        }
        m_mediaOutput->Close();
        {
            // This guard must end before SetOutput(nullptr), which deletes the output together
            // with the mutex held here.
            std::lock_guard<std::mutex> childGuard(m_mediaOutput->m_outputLock);
            m_mediaOutput->m_childPid = 0;
        }
        SetOutput(nullptr);
    }
    FinishPlay();
    PublishMedia("", "", "");
    return 1;
}

void PlaylistEntryMedia::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Media Filename: %s\n", MediaFilename().c_str());
}

const MediaOutputStatus& PlaylistEntryMedia::StatusRecord() const {
    return IsPausedNow() ? m_pausedStatus : mediaOutputStatus;
}

uint64_t PlaylistEntryMedia::ElapsedMS(const MediaOutputStatus& record) {
    // subSecondsElapsed counts hundredths: 12 seconds and 34 give 12000 + 340 = 12340 ms. A
    // negative position becomes 0.
    const int64_t elapsed = int64_t(record.subSecondsElapsed) * 10 + int64_t(record.secondsElapsed) * 1000;
    return elapsed > 0 ? uint64_t(elapsed) : 0;
}

// Takes the record's total only while the length is unknown, then raises the length to the
// position if that lies beyond it: 180000 known and 180450 elapsed make 180450.
void PlaylistEntryMedia::LearnLengthFromRecord(uint64_t elapsedMs) {
    if (m_length == 0) {
        m_length = totalMS(mediaOutputStatus);
    }
    if (elapsedMs > m_length) {
        m_length = elapsedMs;
    }
}

// Clears the process-wide record, so that the total of earlier media is not taken for the length
// of the next file before its output has written one.
void PlaylistEntryMedia::ZeroPosition() {
    mediaOutputStatus.secondsElapsed = 0;
    mediaOutputStatus.subSecondsElapsed = 0;
    mediaOutputStatus.minutesTotal = 0;
    mediaOutputStatus.secondsTotal = 0;
}

void PlaylistEntryMedia::PublishMedia(const std::string& file, const std::string& title, const std::string& artist) {
    Events::Publish(STATUS_TOPIC, file);
    Events::Publish(TITLE_TOPIC, title);
    Events::Publish(ARTIST_TOPIC, artist);
}

uint64_t PlaylistEntryMedia::GetElapsedMS() {
    if (!HasStatus()) {
        return 0;
    }
    const uint64_t elapsed = ElapsedMS(StatusRecord());
    LearnLengthFromRecord(elapsed);
    return elapsed;
}

uint64_t PlaylistEntryMedia::GetLengthInMS() {
    if (m_length != 0) {
        return m_length;
    }
    // Parsed into a local object, because MediaDetails::INSTANCE describes the media opened last
    // and GetMqttStatus reports its title and artist. A result of 0 is not remembered as an
    // answer: the next call parses again.
    MediaDetails details;
    details.ParseMedia(MediaFilename());
    uint64_t length = uint64_t(std::max(details.lengthSeconds(), 0)) * 1000;
    // Only while this entry plays does the process-wide record hold its media.
    if (length == 0 && m_outputOpen) {
        length = totalMS(mediaOutputStatus);
    }
    m_length = length;
    return length;
}

Json::Value PlaylistEntryMedia::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["mediaFilename"] = MediaFilename();
    if (HasStatus()) {
        // Chosen once, so that the fields below come from one record even if a pause or resume
        // changes the choice meanwhile.
        const MediaOutputStatus& record = StatusRecord();
        result["status"] = record.status.load();
        result["secondsElapsed"] = record.secondsElapsed.load();
        result["subSecondsElapsed"] = record.subSecondsElapsed.load();
        result["secondsRemaining"] = record.secondsRemaining.load();
        result["subSecondsRemaining"] = record.subSecondsRemaining.load();
        result["minutesTotal"] = record.minutesTotal.load();
        result["secondsTotal"] = record.secondsTotal.load();
        result["mediaSeconds"] = double(record.mediaSeconds.load());
        result["millisecondsElapsed"] = Json::UInt64(ElapsedMS(record));
    }
    return result;
}

Json::Value PlaylistEntryMedia::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    const MediaOutputStatus& record = StatusRecord();
    result["secondsElapsed"] = record.secondsElapsed.load();
    result["millisecondsElapsed"] = Json::UInt64(ElapsedMS(record));
    result["secondsRemaining"] = record.secondsRemaining.load();
    // One figure in seconds, where GetConfig keeps minutes and seconds apart: 3 and 25 give 205.
    result["secondsTotal"] = record.minutesTotal * 60 + record.secondsTotal;
    result["mediaName"] = MediaFilename();
    result["mediaTitle"] = MediaDetails::INSTANCE.title();
    result["mediaArtist"] = MediaDetails::INSTANCE.artist();
    return result;
}
