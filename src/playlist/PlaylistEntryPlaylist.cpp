/*
 * Wraps a nested Playlist object and passes start, tick and stop on to it. Init creates that
 * object and loads an inline definition, while a named playlist is loaded in StartPlaying. The
 * base class is told of a start only once the nested playlist has started, and the entry finishes
 * when a nested tick returns 0.
 */
#include "playlist/PlaylistEntryPlaylist.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("playlist", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryPlaylist>(playlist, parent);
});

} // namespace

PlaylistEntryPlaylist::PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "playlist";
}

PlaylistEntryPlaylist::~PlaylistEntryPlaylist() = default;

int PlaylistEntryPlaylist::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryPlaylist::Init()\n");
    m_playlist = std::make_unique<Playlist>(m_parentPlaylist);
    try {
        m_playlistName = jsonString(config, "name", "");
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Playlist entry: %s\n", e.what());
        return 0;
    }
    // A name takes precedence: when both keys are given, the inline object is ignored. An inline
    // playlist is randomized just here, whereas a named one is randomized after each load in
    // StartPlaying.
    if (m_playlistName.empty() && config.isObject() && config.isMember("playlist")) {
        // Load says why an inline playlist cannot play.
        if (!m_playlist->Load(config["playlist"])) {
            return 0;
        }
        m_playlist->RandomizeMainPlaylist();
    }
    return PlaylistEntryBase::Init(config);
}

// Each start of a named playlist loads its file anew, so a playlist that
// holds itself, or one that holds it, would load and start again without
// end.
bool PlaylistEntryPlaylist::NestsItself() {
    if (!m_parentPlaylist) {
        return false;
    }
    std::vector<std::string> around = m_parentPlaylist->NamesPlayingAround();
    if (std::find(around.begin(), around.end(), m_playlistName) == around.end()) {
        return false;
    }
    std::string path;
    // The names are walked backwards to print the chain. If the list is B, A and this entry names
    // A, the message shows 'A' > 'B' > 'A'.
    for (auto name = around.rbegin(); name != around.rend(); ++name) {
        path += "'" + *name + "' > ";
    }
    LogErr(Loggers::Playlist, "Not playing playlist '%s' inside itself (%s'%s'); the playlist goes on without it\n",
           m_playlistName.c_str(), path.c_str(), m_playlistName.c_str());
    return true;
}

int PlaylistEntryPlaylist::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryPlaylist::StartPlaying()\n");
    if (!m_playlist) {
        return 0;
    }
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    if (!m_playlistName.empty()) {
        // The nesting test comes first, so a playlist that would hold itself is not even loaded.
        if (NestsItself() || !m_playlist->Load(m_playlistName)) {
            return 0;
        }
        m_playlist->RandomizeMainPlaylist();
    }
    // Returning before the base call keeps the entry from being marked as playing when the nested
    // playlist did not start.
    if (!m_playlist->Start()) {
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPlaylist::Process() {
    // The tick that finishes the entry also returns 1, so callers learn of the end from the
    // entry's state and not from this result.
    if (!m_playlist || !m_playlist->Process()) {
        FinishPlay();
    }
    return 1;
}

int PlaylistEntryPlaylist::Stop() {
    if (m_playlist) {
        m_playlist->StopNow(1);
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPlaylist::Dump() {
    LogDebug(Loggers::Playlist, "Playlist Name: %s\n", m_playlistName.c_str());
}

Json::Value PlaylistEntryPlaylist::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // The pointer is null until Init has run; the entry then reports just its own keys.
    if (m_playlist) {
        MergeJsonValues(result, m_playlist->GetConfig());
    }
    return result;
}
