/*
 * Supplies the state flags and the neutral answers that concrete entries build on. StartPlaying
 * and FinishPlay move the started, playing and finished flags, and IsPlaying and IsFinished answer
 * from combinations of them. A derived entry asks CanPlay before it starts, calls StartPlaying
 * here to count the play, and ends through FinishPlay or Stop. Init keeps the JSON, which
 * GetConfig later returns with the live state written over it.
 */
#include "playlist/PlaylistEntryBase.h"

#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace {
// The "type" member as text for the log, whatever JSON it holds.
std::string typeForLog(const Json::Value& config) {
    // isMember and the key lookup need an object, so other JSON is turned away first.
    if (!config.isObject() || !config.isMember("type")) {
        return "";
    }
    const Json::Value& type = config["type"];
    // Arrays and objects do not convert to a string, and asString would throw on them; they are
    // logged as JSON text instead.
    if (type.isConvertibleTo(Json::stringValue)) {
        return type.asString();
    }
    return SaveJsonToString(type);
}
} // namespace

PlaylistEntryBase::PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent)
    : m_type("base"), m_parent(parent), m_parentPlaylist(playlist) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::PlaylistEntryBase()\n");
}

PlaylistEntryBase::~PlaylistEntryBase() = default;

int PlaylistEntryBase::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::Init(): '%s'\n", typeForLog(config).c_str());
    // A common key of the wrong type keeps its default: the entry's own keys
    // decide whether it can play at all.
    try {
        m_enabled = jsonInt(config, "enabled", m_enabled);
    } catch (const JsonTypeError& e) {
        LogWarn(Loggers::Playlist, "%s entry: %s; it stays enabled\n", m_type.c_str(), e.what());
    }
    try {
        m_note = jsonString(config, "note", m_note);
    } catch (const JsonTypeError& e) {
        LogWarn(Loggers::Playlist, "%s entry: %s; the note is ignored\n", m_type.c_str(), e.what());
    }
    // The play count is not reset here, so a second Init does not let a play-once entry play
    // again.
    m_isStarted = 0;
    m_isPlaying = 0;
    m_isFinished = 0;
    m_config = config;
    if (config.isObject() && config.isMember("timecode")) {
        try {
            ParseTimeCode(jsonString(config, "timecode", ""));
        } catch (const JsonTypeError& e) {
            LogWarn(Loggers::Playlist, "%s entry: %s; it has no time code\n", m_type.c_str(), e.what());
            m_timeCode = -1;
        }
    }
    return 1;
}

// "H:M" or "H:M:S"; anything else means no time code.
void PlaylistEntryBase::ParseTimeCode(const std::string& text) {
    // Set before any parsing, so the early returns below leave the entry without a time code.
    m_timeCode = -1;
    if (text == "Default") {
        return;
    }
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 2 && parts.size() != 3) {
        return;
    }
    int64_t seconds = 0;
    try {
        // The cast comes before the multiplication because a large hour count times 3600 would
        // overflow an int. "1:02:03" gives 3600 + 120 + 3 = 3723 seconds, stored as 3723000.
        seconds = (int64_t)std::stoi(parts[0]) * 3600 + (int64_t)std::stoi(parts[1]) * 60;
        if (parts.size() == 3) {
            seconds += std::stoi(parts[2]);
        }
    } catch (const std::logic_error&) {  // no digits, or outside the int range
        LogWarn(Loggers::Playlist, "%s not a valid time code\n", text.c_str());
        return;
    }
    m_timeCode = seconds * 1000;
}

int PlaylistEntryBase::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::StartPlaying()\n");
    m_isFinished = 0;
    // Counted at the start of a play, so CanPlay has to be asked before this call; afterwards a
    // play-once entry already looks used up.
    m_playCount++;
    m_isStarted = 1;
    m_isPlaying = 1;
    if (WillLog(LOG_DEBUG, Loggers::Playlist)) {
        Dump();
    }
    return 1;
}

int PlaylistEntryBase::IsStarted() {
    return m_isStarted;
}

int PlaylistEntryBase::IsPlaying() {
    return m_isStarted && m_isPlaying ? 1 : 0;
}

int PlaylistEntryBase::IsFinished() {
    return m_isStarted && !m_isPlaying && m_isFinished ? 1 : 0;
}

int PlaylistEntryBase::Prep() {
    m_isPrepped = 1;
    return 1;
}

int PlaylistEntryBase::Process() {
    return 1;
}

int PlaylistEntryBase::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::Stop()\n");
    FinishPlay();
    return 1;
}

void PlaylistEntryBase::Pause() {}

bool PlaylistEntryBase::IsPaused() {
    return false;
}

void PlaylistEntryBase::Resume() {}

int PlaylistEntryBase::HandleSigChild(int pid) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::HandleSigChild()\n");
    return 0;
}

void PlaylistEntryBase::Dump() {
    LogDebug(Loggers::Playlist, "---- Playlist Entry ----\n");
    LogDebug(Loggers::Playlist, "Entry Type: %s\n", m_type.c_str());
    LogDebug(Loggers::Playlist, "Entry Note: %s\n", m_note.c_str());
}

Json::Value PlaylistEntryBase::GetConfig() {
    // Setting members needs an object, so a configuration of another kind is replaced by an empty
    // one. The members set below win over JSON keys of the same name.
    Json::Value result = m_config.isObject() ? m_config : Json::Value(Json::objectValue);
    result["type"] = m_type;
    result["note"] = m_note;
    result["enabled"] = m_enabled.load();
    result["isStarted"] = m_isStarted.load();
    result["isPlaying"] = m_isPlaying.load();
    result["isFinished"] = m_isFinished.load();
    result["playOnce"] = m_playOnce.load();
    result["playCount"] = m_playCount.load();
    result["deprecated"] = m_deprecated.load();
    return result;
}

Json::Value PlaylistEntryBase::GetMqttStatus() {
    Json::Value result(Json::objectValue);
    result["type"] = m_type;
    result["playOnce"] = m_playOnce.load();
    return result;
}

std::string PlaylistEntryBase::ReplaceMatches(std::string text) {
    LogDebug(Loggers::Playlist, "In: '%s'\n", text.c_str());
    replaceAll(text, "%t", m_type);
    LogDebug(Loggers::Playlist, "Out: '%s'\n", text.c_str());
    return text;
}

uint64_t PlaylistEntryBase::GetLengthInMS() {
    return 0;
}

uint64_t PlaylistEntryBase::GetElapsedMS() {
    return 0;
}

int PlaylistEntryBase::GetNextBranchType() {
    return 0;
}

std::string PlaylistEntryBase::GetNextSection() {
    return "";
}

int PlaylistEntryBase::GetNextItem() {
    return 0;
}

std::string PlaylistEntryBase::GetNextData() {
    return "";
}

int PlaylistEntryBase::CanPlay() {
    // The count rises in the base StartPlaying, so a start that gives up before reaching it does
    // not use up the one play.
    if (m_playOnce && m_playCount > 0) {
        LogDebug(Loggers::Playlist, "%s item exceeds play count\n", m_type.c_str());
        return 0;
    }
    if (!m_enabled) {
        LogDebug(Loggers::Playlist, "%s item disabled\n", m_type.c_str());
        return 0;
    }
    return 1;
}

void PlaylistEntryBase::FinishPlay() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBase::FinishPlay()\n");
    // Started is set as well because IsFinished requires it: an entry that was refused and never
    // ran must still read as finished, or its owner would keep waiting for it.
    m_isStarted = 1;
    m_isPlaying = 0;
    m_isFinished = 1;
}
