/*
 * Plays one file through the shared sequence engine. PreparePlay opens the file and caches its
 * length and frame time, StartPlaying starts it, and Process steers the output timing until the
 * engine stops running. Since other code can open files in the same engine, StartPlaying and
 * GetConfig compare the engine's file name with this entry's before relying on its state. A pause
 * closes the file and keeps a frame number, from which Resume reopens it and recomputes
 * m_startTime.
 */
#include "playlist/PlaylistEntrySequence.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "Sequence.h"
#include "base/events.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "playlist/PlaylistEntryFactory.h"
#include "vseq/VSEQFile.h"

namespace {

const char* const STATUS_TOPIC = "playlist/sequence/status";
const char* const SECONDS_TOTAL_TOPIC = "playlist/sequence/secondsTotal";

const PlaylistEntryRegistration registration("sequence", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntrySequence>(playlist, parent);
});

int framesIn(int64_t milliseconds, int stepTime) {
    // Partial frames are dropped: 1030 ms at 25 ms per frame gives 41. A step time of 0 gives
    // frame 0 instead of a division by zero.
    return stepTime > 0 ? int(milliseconds / stepTime) : 0;
}

} // namespace

PlaylistEntrySequence::PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntrySequence::PlaylistEntrySequence()\n");
    m_type = "sequence";
}

PlaylistEntrySequence::~PlaylistEntrySequence() = default;

int PlaylistEntrySequence::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntrySequence::Init()\n");
    if (!config.isObject() || !config.isMember("sequenceName")) {
        LogErr(Loggers::Playlist, "Missing sequenceName entry\n");
        return 0;
    }
    try {
        m_sequenceName = jsonString(config, "sequenceName", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Sequence entry: %s\n", e.what());
        return 0;
    }
    m_pausedFrame = -1;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntrySequence::PreparePlay(int frame) {
    if (sequence->OpenSequenceFile(m_sequenceName, frame, -1) <= 0) {
        LogErr(Loggers::Playlist, "Error opening sequence %s\n", m_sequenceName.c_str());
        return 0;
    }
    const Sequence::StatusSnapshot opened = sequence->GetStatusSnapshot();
    m_prepared = true;
    // Length and frame time are copied because CurrentPosition needs them during a pause, when the
    // engine no longer has the file open.
    m_duration = opened.msDuration;
    m_frameTime = opened.stepTime;
    return 1;
}

int PlaylistEntrySequence::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntrySequence::StartPlaying()\n");
    if (!CanPlay()) {
        // A refused start also discards an earlier preparation, so the next start opens the file
        // again.
        m_prepared = false;
        FinishPlay();
        return 0;
    }
    // Prepared ahead, but the engine has since opened another file: this
    // entry's own file is opened again rather than the other one started.
    if (m_prepared && sequence->GetStatusSnapshot().filename != m_sequenceName) {
        // Clearing the flag makes the next test call PreparePlay, which opens this entry's file
        // from frame 0.
        m_prepared = false;
    }
    // A file that did not open is no start: nothing is announced, and the
    // playlist moves on.
    if (!m_prepared && !PreparePlay(0)) {
        FinishPlay();
        return 0;
    }
    m_pausedFrame = -1;
    // Reset before the engine starts, to match Process, whose expected frame also counts from 0 at
    // m_startTime.
    ResetChannelOutputFrameNumber();
    // Read before the start, so that no frame can go out before the time
    // this entry counts from: a clock read later would find the output a
    // frame ahead, and steer a show that is on time.
    const int64_t startTime = int64_t(GetTimeMS());
    if (!sequence->StartSequence()) {
        LogErr(Loggers::Playlist, "Sequence %s could not be started: it is no longer open\n", m_sequenceName.c_str());
        m_prepared = false;
        FinishPlay();
        return 0;
    }
    m_startTime = startTime;
    LogDebug(Loggers::Playlist, "Started Sequence, ID: %s\n", m_sequenceName.c_str());
    Events::Publish(STATUS_TOPIC, m_sequenceName);
    // The total is published in whole seconds, so 90500 ms gives 90; a length that is not positive
    // is not published as a number.
    if (m_duration > 0) {
        Events::Publish(SECONDS_TOTAL_TOPIC, m_duration / 1000);
    } else {
        Events::Publish(SECONDS_TOTAL_TOPIC, "");
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntrySequence::Process() {
    // Pause closes the file as well, so this method must not be ticked during a pause: it would
    // find nothing running and finish the entry.
    if (!sequence->IsSequenceRunning()) {
        // The engine closed the file at its end (or nothing runs).
        FinishPlay();
        m_prepared = false;
        PublishStopped();
    } else if (m_adjustTiming) {
        const int stepTime = sequence->GetStatusSnapshot().stepTime;
        // The expected frame comes from the clock: with a start at 10000, a clock of 11030 and 25
        // ms per frame, it is 41. The output delay is then recalculated for that frame.
        CalculateNewChannelOutputDelayForFrame(framesIn(int64_t(GetTimeMS()) - m_startTime, stepTime));
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntrySequence::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntrySequence::Stop()\n");
    sequence->CloseSequenceFile();
    m_prepared = false;
    PublishStopped();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntrySequence::Pause() {
    // The position has to be read before the file is closed, as it describes the open file. At
    // 5010 ms and 25 ms per frame, the remembered frame is 200.
    const Sequence::StatusSnapshot position = sequence->GetStatusSnapshot();
    m_pausedFrame = framesIn(position.msElapsed, position.stepTime);
    sequence->CloseSequenceFile();
    sequence->SendBlankingData();
    m_prepared = false;
}

bool PlaylistEntrySequence::IsPaused() {
    // The mark is -1 rather than 0, because a pause within the very first frame stores 0.
    return m_pausedFrame != -1;
}

void PlaylistEntrySequence::Resume() {
    // Copied first, since the member is cleared before the reopening and the start time below
    // still need the frame.
    const int frame = m_pausedFrame;
    if (frame < 0) {
        return;
    }
    // A file that no longer opens is not announced; the next tick finds
    // nothing running and finishes the entry.
    m_pausedFrame = -1;
    if (!PreparePlay(frame)) {
        return;
    }
    const int64_t resumeTime = int64_t(GetTimeMS());
    if (!sequence->StartSequence()) {
        return;
    }
    // The start is dated back by the frames already played: resuming frame 200 at clock 60000 with
    // 25 ms per frame gives 55000, so the next tick expects frame 200 again. Using the resume time
    // itself would make it expect frame 0.
    m_startTime = resumeTime - int64_t(frame) * sequence->GetStatusSnapshot().stepTime;
    LogDebug(Loggers::Playlist, "Started Sequence, ID: %s\n", m_sequenceName.c_str());
    Events::Publish(STATUS_TOPIC, m_sequenceName);
}

void PlaylistEntrySequence::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Sequence Filename: %s\n", m_sequenceName.c_str());
}

// Paused, the entry's own frame counts, since the engine has closed the file.
PlaylistEntrySequence::Position PlaylistEntrySequence::CurrentPosition(const Sequence::StatusSnapshot& status) const {
    const int pausedFrame = m_pausedFrame;
    if (pausedFrame != -1) {
        // Paused at frame 200 with 25 ms per frame and a length of 90500, this reports 5000
        // elapsed and 85500 remaining.
        const int elapsed = pausedFrame * m_frameTime;
        return {elapsed, m_duration - elapsed, m_duration};
    }
    return {status.msElapsed, status.msRemaining, status.msDuration};
}

void PlaylistEntrySequence::AddPosition(Json::Value& result, const Position& position) {
    result["millisecondsElapsed"] = position.elapsedMs;
    result["secondsElapsed"] = position.elapsedMs / 1000;
    result["secondsRemaining"] = position.remainingMs / 1000;
}

Json::Value PlaylistEntrySequence::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["sequenceName"] = m_sequenceName;
    const Sequence::StatusSnapshot status = sequence->GetStatusSnapshot();
    // The engine's status describes whichever file it has open, so the position is added only when
    // that is this entry's file; otherwise another sequence's progress would appear under this
    // name.
    if (status.filename == m_sequenceName) {
        AddPosition(result, CurrentPosition(status));
    }
    return result;
}

Json::Value PlaylistEntrySequence::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    result["sequenceName"] = m_sequenceName;
    const Position position = CurrentPosition(sequence->GetStatusSnapshot());
    AddPosition(result, position);
    result["secondsTotal"] = position.totalMs / 1000;
    return result;
}

uint64_t PlaylistEntrySequence::GetLengthInMS() {
    // 0 stands for a length not yet known. Once an open or an earlier call has found it, the file
    // is not read again here.
    if (m_duration != 0) {
        return uint64_t(m_duration.load());
    }
    // Only a file directly inside the sequences folder is ever read.
    if (!IsPlainFileName(m_sequenceName)) {
        return 0;
    }
    const std::string path = getVyrMediaDir() + "/sequences/" + m_sequenceName;
    if (FileExists(path)) {
        if (std::unique_ptr<VSEQFile> file = VSEQFile::open(path)) {
            // The product is formed in 64 bits and capped, as it can exceed an int: 100000000
            // frames of 25 ms make 2500000000, which is stored as INT_MAX.
            m_duration = int(std::min<int64_t>(int64_t(file->getNumFrames()) * file->getStepTime(), INT_MAX));
        }
    }
    // Still 0 when the file is missing or cannot be opened, so a later call tries again.
    return uint64_t(m_duration.load());
}

uint64_t PlaylistEntrySequence::GetElapsedMS() {
    // Clamped because a negative value cast to unsigned would become huge. An entry that is not
    // prepared, which includes a paused one, reports 0.
    return m_prepared ? uint64_t(std::max(sequence->GetStatusSnapshot().msElapsed, 0)) : 0;
}

void PlaylistEntrySequence::PublishStopped() {
    Events::Publish(STATUS_TOPIC, "");
    Events::Publish(SECONDS_TOTAL_TOPIC, "");
}
