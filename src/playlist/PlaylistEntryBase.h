#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>

class Playlist;

// The base of every playlist entry. The playlist that owns an entry (and the
// entries that own sub-entries) drive it only through these virtual
// operations: Init once, optionally Prep, StartPlaying, Process on every tick
// until IsFinished, Stop to end it early, and Pause/Resume while it plays.
// Play operations run on the thread that drives the playlist; the status
// operations (GetConfig, GetMqttStatus, GetLengthInMS, GetElapsedMS,
// IsPaused) may be called from status readers on other threads, which is why
// the state flags are atomic.
class PlaylistEntryBase {
public:
    // `playlist` owns this entry; `parent` is the entry that owns it, or null.
    // Neither is owned here.
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent);
    virtual ~PlaylistEntryBase();
    PlaylistEntryBase(const PlaylistEntryBase&) = delete;
    PlaylistEntryBase& operator=(const PlaylistEntryBase&) = delete;

    // Reads "enabled", "note" and "timecode"; never fails (returns 1).
    virtual int Init(const Json::Value& config);
    virtual int StartPlaying();
    virtual int IsStarted();
    virtual int IsPlaying();
    virtual int IsFinished();
    virtual int Prep();
    virtual int Process();
    virtual int Stop();
    virtual void Pause();
    virtual bool IsPaused();
    virtual void Resume();
    // 1 only when the child process belonged to this entry.
    virtual int HandleSigChild(int pid);
    virtual void Dump();
    virtual Json::Value GetConfig();
    virtual Json::Value GetMqttStatus();
    // Replaces every "%t" with the entry type.
    virtual std::string ReplaceMatches(std::string text);
    virtual uint64_t GetLengthInMS();
    virtual uint64_t GetElapsedMS();
    // Where the playlist goes after this entry: 0 on, 1 to a section and
    // item, 2 by an offset, 3 to another playlist (see the branch entry).
    virtual int GetNextBranchType();
    virtual std::string GetNextSection();
    virtual int GetNextItem();
    virtual std::string GetNextData();

    // 0 when the entry is disabled, or is play-once and has already played.
    int CanPlay();
    void FinishPlay();

    const std::string& GetType() const { return m_type; }
    // The owning playlist's to set, from the entry's "playOnce": such an
    // entry plays the first time it is started and is refused afterwards.
    void SetPlayOnce(bool playOnce) { m_playOnce = playOnce ? 1 : 0; }

protected:
    std::string m_type;
    std::string m_note;
    std::atomic<int> m_enabled{1};
    std::atomic<int> m_isStarted{0};
    std::atomic<int> m_isPlaying{0};
    std::atomic<int> m_isFinished{0};
    std::atomic<int> m_playOnce{0};
    std::atomic<int> m_playCount{0};
    std::atomic<int> m_isPrepped{0};
    std::atomic<int> m_deprecated{0};
    // Written only by Init, before the entry is handed to readers.
    Json::Value m_config;
    PlaylistEntryBase* m_parent;
    Playlist* m_parentPlaylist;
    // Milliseconds; -1 means none.
    std::atomic<int64_t> m_timeCode{-1};

private:
    void ParseTimeCode(const std::string& text);
};
