#pragma once

#include <memory>
#include <string>

#include "playlist/PlaylistEntryBase.h"

class Playlist;

// Plays a whole other playlist as one item: the stored playlist "name",
// read again at every start, or else the inline playlist object "playlist",
// loaded once. Each tick of the entry is a tick of the nested playlist, and
// the entry finishes with it. A playlist that would play inside itself,
// directly or through other playlists, is refused at that start.
class PlaylistEntryPlaylist : public PlaylistEntryBase {
public:
    PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryPlaylist() override;

    // 0 when "name" is not a text, or an inline playlist cannot be loaded.
    int Init(const Json::Value& config) override;
    // 0 when the start is refused (the entry then reads as finished), or the
    // playlist cannot be loaded, would nest itself, or has nothing to play
    // (the entry then is neither playing nor finished).
    int StartPlaying() override;
    int Process() override;
    // Ends the nested playlist at once.
    int Stop() override;
    void Dump() override;
    // The entry's own keys with the nested playlist's configuration merged in.
    Json::Value GetConfig() override;

private:
    bool NestsItself();

    // Written only by Init, before the entry is handed to readers.
    std::string m_playlistName;
    std::unique_ptr<Playlist> m_playlist;
};
