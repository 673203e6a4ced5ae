#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "playlist/PlaylistEntryBase.h"

// Plays nothing: on its first tick it tests the time of day ("Time"), the
// owning playlist's loop ("Loop") or the last MQTT message on a topic
// ("MQTT"), and finishes with the true or the false target, which the
// playlist reads through the branch operations. A "Playlist" target is
// queued on the player's playlist by the entry itself.
class PlaylistEntryBranch : public PlaylistEntryBase {
public:
    // What a target is; the numbers of the branch operations.
    enum TargetType { NONE = 0, INDEX = 1, OFFSET = 2, PLAYLIST = 3 };
    struct Target {
        int type = NONE;
        std::string section;
        int item = 0;  // 0-based for INDEX, a number of items for OFFSET
        std::string playlist;
    };

    PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryBranch() override;

    // Never refuses the entry: a key of the wrong type is logged and keeps
    // its default.
    int Init(const Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    void Dump() override;
    Json::Value GetConfig() override;
    int GetNextBranchType() override;
    std::string GetNextSection() override;
    int GetNextItem() override;
    std::string GetNextData() override;

private:
    // A time of the window; the hour may be -1 (every hour, or until
    // midnight for the end).
    struct WindowTime {
        std::string text;  // as the JSON gave it
        int hour = 0;
        int minute = 0;
        int second = 0;
        int DaySecond() const { return hour >= 0 ? hour * 3600 + HourSecond() : -1; }
        int HourSecond() const { return minute * 60 + second; }
        std::string Text() const;
    };

    void ReadTarget(const Json::Value& config, const char* prefix, Target& target);
    void ReadTime(const Json::Value& config, const char* key, WindowTime& time);
    void ReadWindowOverrides(const Json::Value& config);
    bool TestTime();
    bool TestLoop();
    bool TestMqtt();
    void SetNext(bool result);
    void DumpTarget(const char* which, const Target& target);

    // Written only by Init, before the entry is handed to readers.
    std::string m_branchTest;
    WindowTime m_start;
    WindowTime m_end;
    int m_iterationStart = 1;
    int m_iterationCount = 1;
    std::string m_mqttTopic;
    std::string m_mqttMessage;
    Target m_true;
    Target m_false;

    // The chosen target, written by the playlist's thread and read by any.
    mutable std::mutex m_nextLock;
    Target m_next;
};
