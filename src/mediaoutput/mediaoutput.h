#pragma once

#include <atomic>
#include <mutex>
#include <string>

// What a media output reports while it plays. The output writes it on the
// main thread; the main loop, the API's worker threads and the output thread's
// clock read it, so every field they read is atomic. The display connector
// is written by background players on whatever thread runs their commands,
// so it is kept under a lock of its own.
struct MediaOutputStatus {
    std::atomic<int> status{0};  // 0 idle, 1 playing
    std::atomic<int> secondsElapsed{0};
    std::atomic<int> subSecondsElapsed{0};  // hundredths beyond secondsElapsed
    std::atomic<int> secondsRemaining{0};
    std::atomic<int> subSecondsRemaining{0};
    std::atomic<int> minutesTotal{0};  // length: minutesTotal:secondsTotal
    std::atomic<int> secondsTotal{0};
    std::atomic<float> mediaSeconds{0};  // elapsed, with fraction
    std::atomic<bool> mediaLoading{false};

    MediaOutputStatus() = default;
    // A media entry keeps a copy while it pauses and puts it back on resume.
    MediaOutputStatus(const MediaOutputStatus& other) { copyFrom(other); }
    MediaOutputStatus& operator=(const MediaOutputStatus& other) {
        copyFrom(other);
        return *this;
    }
    void copyFrom(const MediaOutputStatus& other);

    // Sets the elapsed and remaining fields from seconds with fraction.
    void setElapsed(float seconds);
    void setRemaining(float seconds);

    // The display connector showing the video; empty when none does.
    std::string activeVideoOutput() const;
    void setActiveVideoOutput(const std::string& name);

private:
    mutable std::mutex videoOutputLock;
    std::string videoOutput;
};

// A player of one media file. The base versions are the defaults of an
// output that overrides nothing.
class MediaOutputBase {
public:
    MediaOutputBase();
    virtual ~MediaOutputBase();
    MediaOutputBase(const MediaOutputBase&) = delete;
    MediaOutputBase& operator=(const MediaOutputBase&) = delete;

    // Begins playing `msOffset` ms into the media; non-zero on success.
    virtual int Start(int msOffset = 0);
    virtual int Stop();
    // One periodic step while the media plays; true while it still plays.
    virtual int Process();
    // Remote-mode correction toward the master's position in seconds.
    virtual int AdjustSpeed(float masterMediaPosition);
    virtual void SetVolume(int volume);
    virtual int Close();
    virtual int IsPlaying();
    // Whether the output holds media it can start: false when its file
    // could not be found or opened.
    virtual bool HasMedia() const;

    std::string m_mediaFilename;
    MediaOutputStatus* m_mediaOutputStatus = nullptr;  // not owned
    // A child player process and a pipe to it; no output here starts one,
    // but the media entry asks before it deletes an output.
    int m_childPid = 0;
    int m_childPipe[2] = {0, 0};
    std::mutex m_outputLock;  // guards m_childPid and m_childPipe

protected:
    bool isChildRunning();

private:
    void closeChildPipe();
};

extern MediaOutputStatus mediaOutputStatus;
// The process-wide output, or null; created and deleted under
// mediaOutputLock, and read by other threads only while holding it.
extern MediaOutputBase* mediaOutput;
extern std::mutex mediaOutputLock;
// The master's media position in seconds last received in remote mode.
extern float masterMediaPosition;

// Clamps to 0..100, keeps it and sets the sound card to it with amixer (card
// AudioOutput, control AudioMixerDevice). Any thread may call it.
void setVolume(int volume);
int getVolume();
// Applies the volume setting (70 when missing or negative); at start-up.
void InitMediaOutput();
// Closes the process-wide output; at shut-down.
void CleanupMediaOutput();

// Where video goes when nothing more is asked: the setting VideoOutput, else
// "--HDMI--" when card 0 or 1 has an HDMI connector, else "--Disabled--".
std::string DefaultVideoOutput();

// A new output for the file, owned by the caller: SDL for audio (libvlc in
// remote mode, which can follow the master's rate), libvlc for video on a
// connected display connector, SDL for video on an overlay model or on a
// connector that is not connected. Null for a name without an audio or
// video extension, and for an output that cannot open its media.
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput);

// The life cycle of the process-wide output, on the main thread. Each tells
// the remotes (when sending sync), the plug-ins and the presets
// MEDIA_STARTED/MEDIA_STOPPED. 1 on success, 0 on failure.
int OpenMediaOutput(const std::string& mediaName);
int StartMediaOutput(const std::string& mediaName);
int CloseMediaOutput();
// Remote mode: keeps the named media playing and moves it toward the
// master's position.
void UpdateMasterMediaPosition(const std::string& mediaName, float masterSeconds);
// Whether the process-wide output plays the media that `mediaName` denotes.
bool MatchesRunningMediaFilename(const std::string& mediaName);
