#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "playlist/PlaylistEntryBase.h"

// Starts a script of the media directory's scripts folder ("scriptName",
// with the white-space separated "scriptArgs") as a child process. A
// "blocking" entry plays until the script has ended and finishes on the
// first tick after; any other is finished at once and leaves the script
// running on its own. Stop sends SIGTERM to the script's process group, so
// what the script started ends with it.
class PlaylistEntryScript : public PlaylistEntryBase {
public:
    PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryScript() override;

    int Init(const Json::Value& config) override;
    // 1 for a blocking entry; 0 when the start is refused and for a
    // non-blocking entry, which is finished either way.
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    // Since the last start.
    uint64_t GetElapsedMS() override;

private:
    // The script has not ended: it is still this process's child to signal.
    bool isChildRunning();
    void AddStatus(Json::Value& result) const;

    // Written only by Init, before the entry is handed to readers.
    std::string m_scriptName;
    std::string m_scriptArgs;
    bool m_blocking = false;
    // The blocking script's process id; 0 when none is recorded, negative
    // when it could not be started. Only the playing thread touches it.
    pid_t m_child = 0;
    std::atomic<uint64_t> m_startTime{0};  // GetTime() at the last start
};
