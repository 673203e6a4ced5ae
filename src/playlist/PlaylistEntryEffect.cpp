/*
 * Starts an effect through StartEffect and finishes the entry on its next tick, whatever the
 * effect is doing by then. StartPlaying keeps the returned id in m_effectId for a blocking entry
 * only, Process clears it, and Stop uses it to decide whether the base's Stop runs at all.
 */
#include "playlist/PlaylistEntryEffect.h"

#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "effects.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("effect", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryEffect>(playlist, parent);
});

} // namespace

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryEffect::PlaylistEntryEffect()\n");
    m_type = "effect";
}

PlaylistEntryEffect::~PlaylistEntryEffect() = default;

int PlaylistEntryEffect::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryEffect::Init()\n");
    // Presence is tested apart from the reading below, where an absent name would just become the
    // empty default.
    if (!config.isObject() || !config.isMember("effectName")) {
        LogErr(Loggers::Playlist, "Missing effectName entry\n");
        return 0;
    }
    try {
        m_effectName = jsonString(config, "effectName", "");
        m_startChannel = jsonInt(config, "startChannel", 0);
        m_repeat = jsonInt(config, "repeat", 0);
        m_blocking = jsonInt(config, "blocking", 0);
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Effect entry: %s\n", e.what());
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryEffect::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryEffect::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // A refusal is logged by the effects component, with its reason.
    const int id = StartEffect(m_effectName, m_startChannel, m_repeat, false);
    // Only -1 means that nothing was started; an id of 0 counts as a running effect.
    if (id == -1) {
        FinishPlay();
        return 0;
    }
    // With "blocking" 1 an id of 7 is kept as 7; with "blocking" 0 it becomes -1, and Stop then
    // leaves the entry alone.
    m_effectId = m_blocking ? id : -1;
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryEffect::Process() {
    FinishPlay();
    // Cleared in the tick that finishes the entry, so a later Stop just returns 1.
    m_effectId = -1;
    return PlaylistEntryBase::Process();
}

int PlaylistEntryEffect::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryEffect::Stop()\n");
    // Both conditions are needed: the entry must still be playing and must hold an id. The id
    // itself is not used to reach the effect, which runs on.
    if (IsPlaying() && m_effectId != -1) {
        return PlaylistEntryBase::Stop();
    }
    return 1;
}

void PlaylistEntryEffect::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Effect Name  : %s\n", escapeForLog(m_effectName).c_str());
    LogDebug(Loggers::Playlist, "Start Channel: %d\n", m_startChannel);
    LogDebug(Loggers::Playlist, "Repeat       : %d\n", m_repeat);
    LogDebug(Loggers::Playlist, "Blocking     : %d\n", m_blocking);
}

Json::Value PlaylistEntryEffect::GetConfig() {
    // The base's keys come first and the effect's are added under the names Init reads, with
    // defaults filled in for keys the configuration left out.
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["effectName"] = m_effectName;
    result["startChannel"] = m_startChannel;
    result["repeat"] = m_repeat;
    result["blocking"] = m_blocking;
    return result;
}
