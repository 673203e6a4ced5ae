#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "playlist/PlaylistEntryBase.h"
#include "playlist/PlaylistEntryMedia.h"
#include "playlist/PlaylistEntrySequence.h"

// Plays a sequence together with its media, both named in the entry's own
// JSON ("sequenceName" and the media entry's keys), as two halves: a
// sequence entry and a media entry. Both are opened before either starts;
// while sending sync the start waits until the remotes had openStartDelay
// to open the media. The media leads the output thread's timing, and the
// entry ends with the shorter half. Media that cannot be used (no file, a
// failed open) is dropped for good and the sequence plays alone.
//
// One recursive lock covers every operation but Init, so a status reader
// waits while a start sleeps out the open delay; the halves' own locks nest
// inside it.
class PlaylistEntryBoth : public PlaylistEntryBase {
public:
    PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryBoth() override;

    // 0 when the sequence half is not usable; a media half that is not is
    // dropped.
    int Init(const Json::Value& config) override;
    // 0, finished, when refused or when either half does not start (the
    // other half is stopped).
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    bool IsPaused() override;
    void Resume() override;
    void Dump() override;
    // "media" is the sequence half's configuration when there is no media.
    Json::Value GetConfig() override;
    // The sequence's figures win when both halves report them.
    Json::Value GetMqttStatus() override;
    // The shorter half; a media whose length is unknown does not count.
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

private:
    // Written only by Init, before the entry is handed to readers.
    std::string m_sequenceName;
    std::string m_mediaName;
    std::unique_ptr<PlaylistEntryMedia> m_mediaEntry;  // null when dropped
    std::unique_ptr<PlaylistEntrySequence> m_sequenceEntry;
    std::recursive_mutex m_bothLock;
};
