#pragma once

#include <string>

#include "playlist/PlaylistEntryBase.h"

// Changes the channel processing applied before the outputs: "action" "add"
// appends a remap of "count" channels from "source" to "destination",
// "loops" times ("reverse" reverses each copy), and "remove" takes out the
// first remap with exactly these five values. Channels count from 1 in the
// JSON (a 0 means channel 1 too). The remap outlives the entry and the
// playlist; the entry is finished as soon as it has started.
class PlaylistEntryRemap : public PlaylistEntryBase {
public:
    PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryRemap() override;

    // 0 when one of "action", "source", "destination", "count" and "loops"
    // is missing or not of its type.
    int Init(const Json::Value& config) override;
    // 0 when the start is refused, or a remap to add reaches outside the
    // channel buffer (and is refused with a warning); 1 otherwise, also when
    // there is nothing to remove or the action is neither "add" nor "remove".
    int StartPlaying() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // Written only by Init, before the entry is handed to readers. The
    // channels are 0-based.
    std::string m_action;
    int m_source = 0;
    int m_destination = 0;
    int m_count = 0;
    int m_loops = 0;
    int m_reverse = 0;
};
