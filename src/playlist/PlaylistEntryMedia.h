#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediaoutput/mediaoutput.h"
#include "playlist/PlaylistEntryBase.h"

// Plays one audio or video file through a media output of its own (never
// the process-wide one), and finishes when the media ends. The file is named
// by "mediaName" ("fileMode" "single"), or drawn from the media folder's
// videos ("randomVideo") or music ("randomAudio") tree as from a bag: every
// file once before the folder is read again, optionally only files whose
// name starts with "mediaPrefix".
//
// The output writes the process-wide status record, which the entry keeps in
// step (a pause saves it, a resume puts it back). An open tells the sync
// remotes and the plug-ins, and publishes the file, title and artist on
// "playlist/media/status", "playlist/media/title" and "playlist/media/artist";
// a stop, a pause and the end empty them.
//
// Play operations run on the thread that drives the playlist; the status
// operations may be called from other threads.
class PlaylistEntryMedia : public PlaylistEntryBase {
public:
    PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryMedia() override;

    // 0 without "mediaName" in single mode, or with no file to draw in a
    // random mode.
    int Init(const Json::Value& config) override;
    // Opens an output first unless an owner opened one ahead (PreparePlay);
    // while sending sync, waits until the remotes had openStartDelay to open
    // theirs. 0, finished, when the start is refused or the media does not
    // open or start.
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    // Closes the output and remembers the position.
    void Pause() override;
    bool IsPaused() override;
    // Plays the paused file on from the paused position. A resume is not a
    // new play: it is not refused by CanPlay and draws no other file.
    void Resume() override;
    int HandleSigChild(int pid) override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    // Opens an output for the next file (a new draw in the random modes),
    // announces it and publishes it, without starting it. 0 when refused by
    // CanPlay or when the output cannot be made (the entry is then finished),
    // or when a random folder has become empty.
    virtual int PreparePlay();

    std::string MediaFilename() const;
    // PlaylistClock milliseconds of the last open; 0 before the first.
    int64_t OpenTime() const { return m_openTime; }

    // Where video goes for a "videoOut" value: "--Default--" is the setting
    // VideoOutput, else the HDMI connector when there is one, else nowhere.
    static std::string VideoOutputFor(const std::string& requested);
    // While this system sends sync, sleeps until `openTime` lies the setting
    // openStartDelay, less `marginMs`, in the past. Without sync, or without
    // an open, it returns at once.
    static void WaitOutOpenStartDelay(int64_t openTime, int64_t marginMs);

private:
    // The open, the sync announcement and the events of the current file:
    // one path for a new play and for a resume.
    int OpenCurrentFile();
    int OpenMediaOutput();
    int CloseMediaOutput();
    // Starts the open output at `msOffset`. False (logged) when there is
    // none or it does not start; an output that does not start is closed,
    // and the topics emptied, as by a stop.
    bool StartOutput(int msOffset);
    void SetOutput(std::unique_ptr<MediaOutputBase> output);  // under m_mediaLock

    int GetFileList();
    std::string GetNextRandomFile();
    void SetMediaFilename(const std::string& name);

    // The record the position is read from: the copy taken at the pause
    // while paused, else the process-wide one.
    const MediaOutputStatus& StatusRecord() const;
    bool HasStatus() const { return m_outputOpen || IsPausedNow(); }
    bool IsPausedNow() const { return m_pausedTime >= 0; }
    static uint64_t ElapsedMS(const MediaOutputStatus& record);
    void LearnLengthFromRecord(uint64_t elapsedMs);
    static void ZeroPosition();
    static void PublishMedia(const std::string& file, const std::string& title, const std::string& artist);

    std::atomic<int64_t> m_openTime{0};
    unsigned int m_randomSeed;
    mutable std::mutex m_nameLock;  // guards m_mediaFilename
    std::string m_mediaFilename;
    // Written only by Init, before the entry is handed to readers.
    std::string m_mediaPrefix;
    std::string m_videoOutput = "--Default--";
    std::string m_fileMode = "single";

    std::mutex m_mediaLock;  // guards m_mediaOutput
    std::unique_ptr<MediaOutputBase> m_mediaOutput;
    // Whether m_mediaOutput is set, for status readers that do not wait for
    // an open in progress.
    std::atomic<bool> m_outputOpen{false};

    std::atomic<uint64_t> m_length{0};
    std::vector<std::string> m_files;  // not yet drawn; playlist thread only
    std::atomic<int> m_pausedTime{-1};
    MediaOutputStatus m_pausedStatus;
};
