#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "channeloutput/ChannelLimits.h"
#include "sequence/ChannelBuffer.h"
#include "sequence/SequenceBridgeData.h"
#include "sequence/SequenceReader.h"
#include "sequence/SequenceTriggers.h"

// Everything the frame pipeline (the engine and the channel output thread
// that drives it) asks of the rest of the daemon. The engine requires one:
// the daemon's start-up builds it from the daemon's components, tests from
// fakes. Members are called from the main, output and API threads, so each
// must be safe to call from any thread.
struct SequenceEnvironment {
    std::function<std::unique_ptr<SequenceReader>(const std::string& path)> openReader;
    // The clock of bridge data expiry times, in ms.
    std::function<uint64_t()> nowMs;
    std::function<VyrMode()> mode;
    // The player's status; 1 is playing, 0 idle.
    std::function<int()> playerStatus;
    std::function<void(const std::string& name, const std::map<std::string, std::string>& keywords)> triggerPreset;

    // Effects: the ones a sequence file names, and all running ones drawn
    // over each frame.
    std::function<void(const std::string& name)> startEffect;
    std::function<void(const std::string& name)> stopEffect;
    std::function<bool()> effectRunning;
    std::function<void(uint8_t* channels)> overlayEffects;

    // Plug-ins see each frame before and after the overlays.
    std::function<void(int frameMs, uint8_t* channels)> modifySequenceData;
    std::function<void(int frameMs, uint8_t* channels)> modifyChannelData;
    // Video drawn into overlay models.
    std::function<bool()> overlayingVideo;
    std::function<void(unsigned frameMs)> processVideoOverlay;
    // Pixel overlays.
    std::function<bool()> overlaysActive;
    std::function<void(uint8_t* channels)> applyOverlays;
    // The channel tester's patterns.
    std::function<bool()> channelTesting;
    std::function<void(uint8_t* channels)> overlayTestData;

    // Multi-system sync, where this system is the master: packets go out
    // only while sendingSync() says so.
    std::function<bool()> sendingSync;
    std::function<void(const std::string& filename)> sendSyncOpen;
    std::function<void(const std::string& filename)> sendSyncStart;
    std::function<void(const std::string& filename)> sendSyncStop;
    std::function<void(const std::string& filename, int frame, float seconds)> sendSyncPosition;
    std::function<void()> sendSyncBlanking;
};

// The sequence engine: owns the channel buffer in which every output frame
// is assembled, plays sequence files into it through a read-ahead thread,
// acts on the presets and effects the files name at their frames, and merges
// received bridge data over it.
//
// Threads: the main thread opens, starts and closes files; the channel
// output thread reads, processes and sends frames (and closes a file at its
// end); the read-ahead thread "VYR-ReadFrames" fetches frames; pause, step
// and status calls may come from any thread. Locks, always taken in this
// order: sequenceLock (recursive), actionLock, readerLock, cacheLock. The
// bridge data and the status snapshot have leaf locks of their own. Presets
// are triggered and effects started or stopped only without readerLock and
// cacheLock, so that a preset that comes back into the engine cannot
// deadlock.
class Sequence {
public:
    explicit Sequence(SequenceEnvironment environment);
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // The environment the engine was made with; the output thread driving
    // the engine uses it as well.
    const SequenceEnvironment& environment() const { return env; }

    // Opens <media>/sequences/<filename> and puts its first frame (or the
    // one at startFrame, or at startSecond when that is 0 or more) into the
    // buffer, without starting it. 1 when the file is open (or was already
    // opened and waits to be started), 0 when the name is empty or not a
    // plain file name, the file is missing, unreadable or empty, or the start
    // lies past its last frame. In remote mode a missing file falls back to
    // "fallback.vseq".
    int OpenSequenceFile(const std::string& filename, int startFrame, int startSecond);
    // Starts the opened file and triggers "SEQUENCE_STARTED". False, with
    // nothing triggered, when no file is open.
    bool StartSequence();
    // Opens `filename` unless it is the current file, starts it and moves
    // to startFrame. False when it could not be opened or startFrame lies
    // past its last frame.
    bool StartSequence(const std::string& filename, int startFrame);
    // Closes the file (stopping the effects it started and triggering
    // "SEQUENCE_STOPPED") and blanks the outputs unless the last frame
    // should stay: while the player plays on, in remote mode, or while other
    // effects run, unless the setting blankBetweenSequences asks for it.
    void CloseSequenceFile();
    void CloseIfOpen(const std::string& filename);
    bool IsSequenceRunning() const;
    bool IsSequenceRunning(const std::string& filename);

    // Blanks every output now.
    void SendBlankingData();
    // Zeroes the buffer (and with clearBridge the bridge data) over the
    // outputs' channels; the spare bytes after the channels are kept.
    void BlankSequenceData(bool clearBridge);
    // The per-frame work on the buffer: bridge data, plug-ins, effects,
    // video, overlays, test patterns, then the outputs' preparation. `ms` is the frame's
    // time.
    void ProcessSequenceData(int ms);
    // Acts on the presets and effects of the frames passed since the last
    // send, then sends the buffer to the outputs.
    void SendSequenceData();

    // Moves the next frame into the buffer (or, idle, blanks by the idle
    // rules). `force` reads even when the file is only opened.
    void ReadSequenceData(bool force);
    // Continues from `frame`.
    void SeekSequenceFile(int frame);
    bool SequenceIsPaused() const { return seqPaused.load() != 0; }
    void ToggleSequencePause() { seqPaused ^= 1; }
    // While paused: one frame forward, or the current frame once more.
    void SingleStepSequence() { seqSingleStep = 1; }
    void SingleStepSequenceBack() { seqSingleStepBack = 1; }

    // Received channel data, live until expireMs (GetTimeMS clock).
    // While a sequence runs the setting bridgeDataPriority decides whether
    // it is dropped, dropped with a warning, or shown over the sequence.
    void SetBridgeData(const uint8_t* data, int startChannel, int length, uint64_t expireMs);
    bool hasBridgeData() const;
    void setBridgePrioritySetting(const std::string& value);

    // What other threads may read of the current sequence: a consistent
    // copy, published whenever a file opens, starts, advances or closes.
    // The API, the playlist entries, the eFuse warning and the crash report
    // read it here, never the engine's fields below.
    struct StatusSnapshot {
        bool running = false;
        std::string filename;  // empty when no file is open
        int msElapsed = 0;
        int msRemaining = 0;
        int msDuration = 0;
        int stepTime = 50;  // ms per frame
        float refreshRate = 20.0f;
    };
    StatusSnapshot GetStatusSnapshot() const;
    // For the crash handler, which must never wait: false when the snapshot
    // is being published right now.
    bool TryGetStatusSnapshot(StatusSnapshot& out) const;
    // The engine publishes its own; others call this only to stand in for a
    // playing engine.
    void PublishStatusSnapshot(StatusSnapshot snapshot);

    // The engine's own fields, changed under sequenceLock by the thread that
    // opens, reads or closes. Other threads use GetStatusSnapshot().
    int seqMSDuration = 0;
    int seqMSElapsed = 0;
    int seqMSRemaining = 0;
    std::string seqFilename;
    int seqStepTime = 50;
    float seqRefreshRate = 20.0f;

    // The channel buffer; set once by the constructor.
    uint8_t* seqData = nullptr;
    // The buffer holds the processed form of the current frame.
    std::atomic<bool> dataProcessed{false};

private:
    using Frame = std::shared_ptr<const SequenceReader::FrameData>;

    void ReadFramesLoop();
    // With sequenceLock held.
    void readNextFrame();
    void stepBack();
    void blankWhileIdle();
    void publishStatus();
    // The per-frame part of the status: the position only.
    void publishPosition();
    int failOpen(const std::string& warning);
    bool remoteMode() const;
    // With cacheLock held: forgets every cached and played frame and makes
    // the read-ahead thread drop a frame it is fetching.
    void clearCachesLocked();
    // Stops the effects the open file started and drops its triggers.
    void stopFileEffects();

    SequenceEnvironment env;
    ChannelBuffer buffer;
    SequenceBridgeData bridge;
    std::atomic<bool> ignoreBridgeWhileRunning{false};
    std::atomic<bool> warnBridgeWhileRunning{false};
    std::atomic<int> blankBetweenSequences{0};

    std::recursive_mutex sequenceLock;
    std::mutex actionLock;
    std::mutex readerLock;
    std::mutex cacheLock;
    // Held by whoever writes or sends the channel buffer: the output thread
    // each frame, the main thread when it blanks or starts a file.
    std::mutex frameDataLock;
    std::condition_variable readAheadCond;
    std::condition_variable frameLoadedCond;

    // 2 while a file opens, 1 while it waits to be started, 0 otherwise.
    std::atomic<int> seqStarting{0};
    std::atomic<bool> readerOpen{false};
    std::atomic<int> seqPaused{0};
    std::atomic<int> seqSingleStep{0};
    std::atomic<int> seqSingleStepBack{0};
    int idleReadCount = 0;  // under sequenceLock

    // Changed with readerLock and cacheLock held, read with either.
    std::unique_ptr<SequenceReader> reader;

    // Under cacheLock.
    uint32_t frameCount = 0;
    int stepTime = 50;
    std::deque<Frame> frameCache;
    std::deque<Frame> playedFrames;  // oldest first; the current one last
    Frame lastFrameData;             // the frame in the buffer
    // The read-ahead thread reads the next one; atomic for the log lines
    // that show it without the lock.
    std::atomic<int> lastFrameRead{-1};
    // Frames the reader should leave out because playback went on without
    // them while it was late.
    int pendingSkips = 0;
    // Moves on with every jump of the read position, so that a frame fetched
    // from before the jump is dropped.
    uint64_t readGeneration = 0;
    bool readingDone = false;
    bool shuttingDown = false;
    int frameSkipCount = 0;
    SequenceTriggers triggers;
    std::string triggerSequenceName;
    int64_t lastActedFrame = -1;  // the last frame whose actions were taken
    std::vector<std::string> startedEffects;

    std::thread readThread;

    mutable std::mutex statusLock;
    StatusSnapshot status;  // under statusLock
};

// The engine of the daemon; created and deleted by main, null otherwise.
extern Sequence* sequence;

// What besides a running sequence may ask for output frames, as each caller
// of OutputNeeded has it.
struct OutputRequests {
    bool alwaysTransmit = false;  // the setting alwaysTransmit
    bool forced = false;          // a request to force output stands
    // Running effects and video drawn into overlay models count as well:
    // the output thread keeps running for them, the main loop does not
    // start it for them.
    bool effectsAndVideo = false;
};

// Whether output frames are needed besides a running sequence: for pixel
// overlays, the channel tester, received bridge data, or `requests`. Without
// an engine only `requests` count.
bool OutputNeeded(const Sequence* engine, const OutputRequests& requests);
