/*
 * Drives a sequence half and an optional media half as one entry whose base flags describe the
 * pair. StartPlaying prepares the media, then the sequence, waits out the open delay, and starts
 * the sequence before the media. Process ticks the halves and, when one finishes, ends the entry
 * and stops the other. The media pointer can become null in Init or during a start, so the later
 * operations test it under m_bothLock.
 */
#include "playlist/PlaylistEntryBoth.h"

#include "base/log.h"
#include "mediaoutput/MediaDetails.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("both", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryBoth>(playlist, parent);
});

} // namespace

// The sequence half exists from construction on and is never reset, which is why the methods use
// it without a null test. The media half is created in Init.
PlaylistEntryBoth::PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent),
      m_sequenceEntry(std::make_unique<PlaylistEntrySequence>(playlist, this)) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBoth::PlaylistEntryBoth()\n");
    m_type = "both";
}

PlaylistEntryBoth::~PlaylistEntryBoth() = default;

int PlaylistEntryBoth::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBoth::Init()\n");
    m_mediaEntry = std::make_unique<PlaylistEntryMedia>(m_parentPlaylist, this);
    if (m_mediaEntry->Init(config)) {
        // The name is kept apart from the half, so a log message can still name the file after the
        // half was dropped.
        m_mediaName = m_mediaEntry->MediaFilename();
    } else {
        m_mediaEntry.reset();
        m_mediaName.clear();
    }
    // The media output steers the output thread from its play position.
    m_sequenceEntry->SetAdjustTiming(false);
    if (!m_sequenceEntry->Init(config)) {
        return 0;
    }
    m_sequenceName = m_sequenceEntry->GetConfig()["sequenceName"].asString();
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryBoth::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBoth::StartPlaying()\n");
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    // The refusal comes before either half is opened, so there is nothing to undo.
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // Only Init creates a media half, so a drop here also holds for later starts.
    if (m_mediaEntry && !m_mediaEntry->PreparePlay()) {
        m_mediaEntry.reset();
    }
    if (!m_mediaEntry) {
        LogDebug(Loggers::Playlist, "Skipping media playlist entry, likely blacklisted audio: %s\n",
                 m_mediaName.c_str());
    }
    // A failure here is just logged; the sequence's StartPlaying below decides whether the entry
    // goes on.
    if (!m_sequenceEntry->PreparePlay(0)) {
        LogDebug(Loggers::Playlist, "Problems starting sequence: %s\n", m_sequenceName.c_str());
    }
    // The media's own start waits out the last few milliseconds, so that it
    // follows the sequence's start as closely as it can.
    if (m_mediaEntry) {
        PlaylistEntryMedia::WaitOutOpenStartDelay(m_mediaEntry->OpenTime(), 2);
    }
    if (!m_sequenceEntry->StartPlaying()) {
        LogDebug(Loggers::Playlist, "Could not start sequence: %s\n", m_sequenceName.c_str());
        // The media was already prepared, so it is stopped although it never started playing.
        if (m_mediaEntry) {
            m_mediaEntry->Stop();
        }
        FinishPlay();
        return 0;
    }
    // The sequence is running by now and has to be stopped. With the media half gone, another
    // start of this entry would try the sequence alone.
    if (m_mediaEntry && !m_mediaEntry->StartPlaying()) {
        LogDebug(Loggers::Playlist, "Could not start media: %s\n", m_mediaName.c_str());
        m_mediaEntry.reset();
        m_sequenceEntry->Stop();
        FinishPlay();
        return 0;
    }
    // Reached once the sequence and any remaining media have started, so a failed start is not
    // counted as a play.
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryBoth::Process() {
    LogExcess(Loggers::Playlist, "PlaylistEntryBoth::Process()\n");
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    if (m_mediaEntry) {
        m_mediaEntry->Process();
    }
    m_sequenceEntry->Process();
    // The media is asked first. If both halves end in the same tick, this branch alone runs and
    // the sequence still gets its Stop.
    if (m_mediaEntry && m_mediaEntry->IsFinished()) {
        FinishPlay();
        m_sequenceEntry->Stop();
    } else if (m_sequenceEntry->IsFinished()) {
        FinishPlay();
        if (m_mediaEntry) {
            m_mediaEntry->Stop();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryBoth::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBoth::Stop()\n");
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    if (m_mediaEntry) {
        m_mediaEntry->Stop();
    }
    m_sequenceEntry->Stop();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryBoth::Pause() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    if (m_mediaEntry) {
        m_mediaEntry->Pause();
    }
    m_sequenceEntry->Pause();
}

bool PlaylistEntryBoth::IsPaused() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    // The halves are paused and resumed together, so one can answer for the pair.
    return m_mediaEntry ? m_mediaEntry->IsPaused() : m_sequenceEntry->IsPaused();
}

void PlaylistEntryBoth::Resume() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    if (m_mediaEntry) {
        m_mediaEntry->Resume();
    }
    m_sequenceEntry->Resume();
}

void PlaylistEntryBoth::Dump() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    PlaylistEntryBase::Dump();
    if (m_mediaEntry) {
        m_mediaEntry->Dump();
    }
    m_sequenceEntry->Dump();
}

Json::Value PlaylistEntryBoth::GetConfig() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["sequence"] = m_sequenceEntry->GetConfig();
    result["media"] = m_mediaEntry ? m_mediaEntry->GetConfig() : result["sequence"];
    return result;
}

Json::Value PlaylistEntryBoth::GetMqttStatus() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    if (m_mediaEntry) {
        result["mediaName"] = m_mediaEntry->MediaFilename();
    }
    const Json::Value sequenceStatus = m_sequenceEntry->GetMqttStatus();
    // Looking up a missing key in a const value yields null, so these four keys appear in the
    // result even when the sequence does not report them.
    for (const char* key : {"sequenceName", "secondsRemaining", "secondsTotal", "secondsElapsed"}) {
        result[key] = sequenceStatus[key];
    }
    result["mediaTitle"] = MediaDetails::INSTANCE.title();
    result["mediaArtist"] = MediaDetails::INSTANCE.artist();
    return result;
}

uint64_t PlaylistEntryBoth::GetLengthInMS() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    const uint64_t media = m_mediaEntry ? m_mediaEntry->GetLengthInMS() : 0;
    const uint64_t sequenceLength = m_sequenceEntry->GetLengthInMS();
    // With a sequence of 60000 ms, media of 45000 gives 45000, while media of 70000, or of unknown
    // length 0, gives 60000.
    return media != 0 && media < sequenceLength ? media : sequenceLength;
}

uint64_t PlaylistEntryBoth::GetElapsedMS() {
    std::lock_guard<std::recursive_mutex> guard(m_bothLock);
    return m_mediaEntry ? m_mediaEntry->GetElapsedMS() : m_sequenceEntry->GetElapsedMS();
}
