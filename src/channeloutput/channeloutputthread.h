#pragma once

#include <cstdint>
#include <memory>

class OutputThreadClock;

// The channel output thread "VYR-ChannelOut" produces every output frame:
// each pass sends the frame prepared on the previous pass, reads and
// prepares the next one, and sleeps until the next frame is due. It runs
// while anything needs output and ends by itself after 2.5 s without any.
// Frames are timed against absolute deadlines on the monotonic clock, so the
// frame count keeps pace with the clock instead of losing each pass's wake-up
// latency. The frame period follows the sequence's frame rate, corrected so
// that output keeps in step with the media clock, a playlist entry's clock or
// the sync master.
//
// Every control may be called from any thread.

// Starts the thread unless it runs; returns once it runs. A thread in its
// final idle wait is kept and woken instead.
void StartChannelOutputThread();
// Wakes the thread, asks it to end and waits until it has: nothing it uses
// may be destroyed before this returns. 0 once it ended; -1 when called on
// the output thread itself, which then ends after its current pass.
int StopChannelOutputThread();
bool ChannelOutputThreadIsRunning();
// Non-zero while the frames produced reach the outputs (the default).
int ChannelOutputThreadIsEnabled();
void EnableChannelOutput();
void DisableChannelOutput();
// Sends the next frame now instead of at the end of the current frame period
// (also wakes a thread in its final idle wait). Lost when the thread is not
// sleeping; it then sends its next frame on time anyway.
void ForceChannelOutputNow();
// Like ForceChannelOutputNow, but never lost: true when a running thread
// will make one more pass for it, false when the thread has ended or is
// ending and the caller must send the frame itself.
bool RequestChannelOutputPass();
// Keeps the thread producing frames, counted: each start needs its stop.
void StartForcingChannelOutput();
void StopForcingChannelOutput();

// The clock the thread keeps time by and sleeps on from its next start on:
// the monotonic clock unless a test sets another; null sets it back.
void SetChannelOutputThreadClock(std::shared_ptr<OutputThreadClock> clock);

// Frames per second of the running sequence (20 until one sets it); also
// resets the frame period to match, for the frame being waited for too.
void SetChannelOutputRefreshRate(float framesPerSecond);
float GetChannelOutputRefreshRate();

// The sync master's frame position; output is steered towards it.
void UpdateMasterPosition(int framesPlayed);
// No master position is known any more.
void ResetMasterPosition();
// The media clock (seconds into the media) that output follows: recorded as
// the media position and, about every 20 frames of media time, compared with
// the frames sent to steer the output.
void CalculateNewChannelOutputDelay(float mediaSeconds);
// Steers output so that the frame counter reaches `targetFrame`, the frame
// that should be going out now.
void CalculateNewChannelOutputDelayForFrame(int targetFrame);

// ---- the rules the thread follows, free of state so they can be checked alone ----

// Largest change from the nominal frame period that a frame sync makes, in
// either direction, in microseconds.
constexpr int MAX_FRAME_PERIOD_CORRECTION_US = 15000;

// What one frame sync compares.
struct FrameSyncInput {
    int64_t framesSent;   // the output frame counter
    int target;           // the frame that should be going out
    float refreshRate;    // frames per second
    int nominalDelay;     // the frame period without correction, microseconds
    int currentDelay;     // the frame period now, microseconds
    bool sendingSync;     // this system is the sync master: it never skips or holds
};

// What it decides.
struct FrameSyncDecision {
    enum class Skip {
        None,
        Few,   // 4 frames forward
        Many,  // straight to the target, at the nominal period
        Hold,  // the current frame once more
    };
    Skip skip = Skip::None;
    // The frame correction for the next read when skip is not None: n > 0
    // skips n frames, -1 repeats the current one.
    int frameSkip = 0;
    // The difference (sent - target) left for the frame period to correct.
    int diff = 0;
    // The frame period was recomputed from a difference of more than one
    // frame (which is worth a log line).
    bool stepped = false;
    int lightDelay = 0;  // the new frame period, microseconds
};

FrameSyncDecision DecideFrameSync(const FrameSyncInput& input);

// The media position is compared with the frames sent once per 20 frames of
// media time, and at once after a jump back of 2 s or more.
bool MediaSyncCheckDue(float mediaSeconds, float nextSyncCheck);

// Watches pass durations for the slow-pass warning: a pass over 50 ms counts
// towards it, the fourth in a row warns, one over 150 ms counts as three,
// and one of 50 ms or less starts the count again.
class SlowPassCounter {
public:
    // True when this pass should be warned about.
    bool passTook(int64_t microseconds);

private:
    int slowPasses = 0;
};
