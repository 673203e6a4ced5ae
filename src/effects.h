#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SequenceEffect;

// Effects: sequence files of <media>/effects/ played over the channel
// buffer, each from a start channel, once or repeating until stopped. Any
// number run at once; later starts are drawn over earlier ones.
//
// A name is a plain file name in that folder, "glow" or "glow.vseq" for
// effects/glow.vseq. A start channel counts from 1, like the outputs' start
// channels; 0 places the effect at channel 1 as well. A repeat of 0 plays
// the effect once, any other value until it is stopped.
//
// Threads: effects are started and stopped from any thread and drawn on the
// thread that assembles output frames. Frames are read ahead on the effects
// thread "VYR-Effects", so drawing never waits on storage; starts that must
// not wait on storage either are queued to that thread.
class Effects {
public:
    static Effects INSTANCE;

    // `clockMs` times the effects' frames; `outputWanted` makes sure output
    // frames are being produced once an effect runs.
    Effects(std::function<uint64_t()> clockMs, std::function<void()> outputWanted);
    ~Effects();
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;

    // Starts the effects thread; effects start only from now until close().
    void init();
    // Stops every effect, drops the queued starts and ends the thread.
    void close();

    // Opens the effect on the calling thread and runs it: its id (from 1),
    // or -1 with the reason logged.
    int start(const std::string& name, int startChannel, int repeat);
    // Starts the effect on the effects thread, after the starts queued
    // before it; a failure is logged there.
    void queueStart(const std::string& name, int startChannel, int repeat);
    // Stops every running effect of that name and drops its queued starts;
    // false when there was none.
    bool stop(const std::string& name);

    bool running() const;
    // One object per running effect, in drawing order.
    Json::Value runningJson() const;
    // Draws every running effect over `channels` (the engine's channel
    // buffer); the number drawn. Single plays that are over end here.
    int overlay(uint8_t* channels);

private:
    struct QueuedStart {
        uint64_t ticket;
        std::string name;
        int startChannel;
        int repeat;
    };

    // Whether effects may start, with lock_ held; logs why `name` may not.
    bool acceptingLocked(const std::string& name) const;
    std::unique_ptr<SequenceEffect> openEffect(int id, const std::string& name, int startChannel, int repeat);
    // Runs an opened effect, with lock_ held; false (dropping it) when
    // effects are closed.
    bool publishLocked(std::unique_ptr<SequenceEffect> effect);
    void readLoop();
    // Starts the first queued start; called on the effects thread with the
    // lock held, which it releases while the file is opened.
    void startQueued(std::unique_lock<std::mutex>& held);

    const std::function<uint64_t()> clockMs_;
    const std::function<void()> outputWanted_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool accepting_ = false;                                // under lock_
    bool stopping_ = false;                                 // under lock_
    bool readWanted_ = false;                               // under lock_
    int lastId_ = 0;                                        // under lock_
    uint64_t lastTicket_ = 0;                               // under lock_
    std::vector<std::unique_ptr<SequenceEffect>> running_;  // under lock_, in start order
    // Effects that ended; destroyed on the effects thread, so that a file
    // is never closed where output frames are assembled.
    std::vector<std::unique_ptr<SequenceEffect>> retired_;  // under lock_
    std::deque<QueuedStart> queued_;                        // under lock_
    std::thread thread_;
};

// The daemon's effects, as the rest of the daemon calls them.
void InitEffects();
void CloseEffects();
bool IsEffectRunning();
// One element per running effect.
Json::Value GetRunningEffectsJson();
// The new effect's id, or -1 when it cannot run. The flag is not used by
// this component: the callers of today pass false.
int StartEffect(const std::string& name, int startChannel, int repeat, bool flag);
// For callers that must not wait on storage (the output thread acting on a
// sequence's effect entries): the start is made on the effects thread.
void QueueStartEffect(const std::string& name, int startChannel, int repeat);
// False when no effect of that name runs or waits to start.
bool StopEffect(const std::string& name);
// Draws the running effects over the channel buffer; 0 when nothing was drawn.
int OverlayEffects(uint8_t* channelData);
