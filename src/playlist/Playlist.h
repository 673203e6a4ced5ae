#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class PlaylistEntryBase;

// What a playlist is doing; the player reports the same numbers.
enum PlaylistStatus {
    PLAYLIST_IDLE = 0,
    PLAYLIST_PLAYING = 1,
    PLAYLIST_STOPPING_GRACEFULLY = 2,
    PLAYLIST_STOPPING_GRACEFULLY_AFTER_LOOP = 3,
    PLAYLIST_STOPPING_NOW = 4,
    PLAYLIST_PAUSED = 5,
};

// Runs one playlist: <media>/playlists/<name>.json (or an inline object) with
// the sections "leadIn", "mainPlaylist" and "leadOut", each an array of entry
// objects that the entry factory builds by their "type". The lead-in plays
// once, the main section once or (with repeat) until the playlist is
// stopped, the lead-out once. Positions count the entries of all three
// sections in that order.
//
// Play operations run on the thread that drives the player (the main
// thread), which may re-enter from inside an entry's tick; the getters may
// be called from status readers on any thread. One recursive lock covers
// both, so a reader waits for at most the current tick.
class Playlist {
public:
    // `parent` is the playlist that plays this one inside it (through a
    // playlist entry), or null; not owned.
    explicit Playlist(const Playlist* parent = nullptr);
    ~Playlist();
    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    // Replace the content; a playing playlist is stopped at once first. 0,
    // with the reason logged, when the name is not a plain file name, the
    // file is missing or unreadable, or an entry cannot be built; the old
    // content then stays.
    int Load(const std::string& name);
    int Load(const char* name) { return Load(std::string(name)); }  // a name, not a JSON text
    int Load(const Json::Value& playlist);
    // True for a name that may be loaded; a refusal is logged.
    static bool CheckName(const std::string& name);
    // Shuffles the main section when the playlist asks for it ("random").
    void RandomizeMainPlaylist();
    void SetRepeat(bool repeat);

    // Starts at `position` (0-based over all sections; out of range starts
    // at the beginning). 0 when there is nothing to play.
    int Start(int position = 0);
    // One tick; 0 once the playlist has finished.
    int Process();
    // The current entry finishes, then the lead-out plays; after the loop,
    // the main section finishes its pass first.
    void StopGracefully(bool afterLoop = false);
    // Stops the current entry. The playlist ends when the entry reads as
    // finished (an entry that stops sub-entries may need another tick); with
    // forceStop it ends at once regardless.
    void StopNow(int forceStop = 0);
    void Pause();
    void Resume();
    // Stops what still plays and releases every entry.
    void Cleanup();
    // After the current entry, `name` replaces this playlist's content and
    // plays from `position`; `repeat` -1 keeps the current repeat setting.
    void InsertPlaylistAsNext(const std::string& name, int position, int repeat);

    int getPlaylistStatus() const { return status.load(); }
    std::string GetName() const;
    // 1-based position of the current entry; 0 when none.
    int GetPosition() const;
    int GetSize() const;
    // Completed passes through the main section.
    int GetLoopCount() const;
    // The names of the playlists loaded by name that play now from this one
    // outwards: this one and those it plays inside.
    std::vector<std::string> NamesPlayingAround() const;
    // Modification time of the file (seconds since the epoch); 0 inline.
    uint64_t GetFileTime() const;
    // The playlist as loaded, with every entry's own configuration.
    Json::Value GetConfig() const;
    // What plug-ins are told about the playlist and its current entry.
    Json::Value GetInfo() const;
    // Name, section and position, and the current entry with its times.
    Json::Value GetCurrentStatus() const;

private:
    enum Section { LEAD_IN, MAIN, LEAD_OUT, SECTION_COUNT };
    struct Content {
        std::string name;
        std::string desc;
        bool random = false;
        uint64_t fileTime = 0;
        bool loadedByName = false;
        std::vector<std::unique_ptr<PlaylistEntryBase>> sections[SECTION_COUNT];
        int Size() const;
    };
    struct QueuedPlaylist {
        std::string name;
        int position;
        int repeat;
    };

    bool LoadFile(const std::string& name, Content& out);
    bool Build(const Json::Value& json, const std::string& label, Content& out);
    void Replace(Content&& loaded);

    PlaylistEntryBase* CurrentEntry() const;
    void SetFlatPosition(int position);
    int FlatPosition() const;
    void StartCurrentEntry();
    bool Advance();
    bool FollowBranch(PlaylistEntryBase* finished);
    bool SwitchToQueued();
    bool EnterSection(int first);
    void End();

    const Playlist* const parent;
    mutable std::recursive_mutex lock;
    std::atomic<int> status{PLAYLIST_IDLE};
    int statusBeforePause = PLAYLIST_IDLE;
    Content content;
    bool repeat = false;
    int section = LEAD_IN;
    int index = -1;  // within the section; -1: no current entry
    int loopCount = 0;
    bool entryFailed = false;  // the current entry could not start
    bool mainPlayedThisPass = false;
    std::optional<QueuedPlaylist> queued;
};
