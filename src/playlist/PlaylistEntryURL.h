#pragma once

#include <string>

#include "playlist/PlaylistEntryBase.h"

// Makes one web request at its place in the running order: a GET of "url",
// or with "method" "POST" a POST of "data" ("%t" in either becomes the entry
// type). The request blocks the thread that drives the playlist, and the
// entry is finished when StartPlaying returns. Any answer counts as done,
// whatever its HTTP status: the request was made.
class PlaylistEntryURL : public PlaylistEntryBase {
public:
    PlaylistEntryURL(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryURL() override;

    int Init(const Json::Value& config) override;
    // 1 when an answer came; 0 when the start was refused or no answer came
    // (no connection within 2 s, no whole answer within 30 s, a scheme other
    // than http and https, an answer over the size limit).
    int StartPlaying() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    // Written only by Init, before the entry is handed to readers.
    std::string m_url;
    std::string m_method;
    std::string m_data;
};
