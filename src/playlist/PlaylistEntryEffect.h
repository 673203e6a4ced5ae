#pragma once

#include <string>

#include "playlist/PlaylistEntryBase.h"

// Starts a named effect ("effectName", from "startChannel", "repeat" to
// loop it) and gets out of the way: the effect runs on by itself and the
// entry is finished on its first tick. "blocking" only keeps the effect's id
// until that tick; the entry never waits for, nor stops, the effect.
class PlaylistEntryEffect : public PlaylistEntryBase {
public:
    PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryEffect() override;

    // 0 without "effectName", or with a key not of its type.
    int Init(const Json::Value& config) override;
    // 0 when the start is refused or the effect does not start; the entry is
    // then finished.
    int StartPlaying() override;
    int Process() override;
    // Finishes only a blocking entry before its first tick; 1 otherwise.
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // Written only by Init, before the entry is handed to readers.
    std::string m_effectName;
    int m_startChannel = 0;
    int m_repeat = 0;
    int m_blocking = 0;
    // The started effect's id while a blocking entry keeps it; -1 for none.
    // Only the thread that drives the playlist touches it.
    int m_effectId = -1;
};
