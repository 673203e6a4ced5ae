#include "channeloutput/channeloutputthread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Sequence.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/OutputThreadClock.h"

namespace {

using TimePoint = OutputThreadClock::TimePoint;
using Micros = std::chrono::microseconds;

// Idle passes before the final idle wait. A remote keeps going longer, as
// its master's next sequence usually follows at once.
constexpr int KEEP_ALIVE_PASSES = 1;
constexpr int REMOTE_KEEP_ALIVE_PASSES = 20;
constexpr auto FINAL_IDLE_WAIT = std::chrono::nanoseconds(2500000000);
constexpr int REMOTE_START_WAIT_MS = 2000;
constexpr int REMOTE_PASS_WAIT_MS = 1000;
constexpr int64_t STATS_INTERVAL_US = 1000000;
constexpr auto STOP_WARNING_INTERVAL = std::chrono::seconds(5);
constexpr int MEDIA_SYNC_FRAMES = 20;
constexpr float MEDIA_JUMP_BACK_SECONDS = 2.0f;
// Above ordinary threads, below the kernel's own real-time work.
constexpr int REALTIME_PRIORITY = 30;
constexpr int RAISED_NICE = -10;
const char* const SETTINGS_OWNER = "ChannelOutputThread";

// Timing and control values: single words written by callers on any thread
// and read by the output thread without a lock.
std::atomic<float> refreshRate{20.0f};
std::atomic<int> lightDelay{50000};          // the current frame period, µs
std::atomic<int> sequenceLightDelay{50000};  // the running sequence's nominal period, µs
std::atomic<int> bridgeLightDelay{0};        // the period without a sequence, µs
std::atomic<int> frameSkip{0};
std::atomic<int> masterFramesPlayed{-1};
std::atomic<int> outputFrames{1};
std::atomic<int> runThread{0};
std::atomic<int> outputForced{0};
std::atomic<int> alwaysTransmit{0};
std::atomic<float> mediaOffset{0.0f};
std::atomic<float> nextSyncCheck{0.5f};

std::once_flag settingsOnce;

void readSettingsOnce() {
    std::call_once(settingsOnce, [] {
        auto readAlwaysTransmit = [] { alwaysTransmit = getSettingInt("alwaysTransmit"); };
        auto readBridgingInterval = [] { bridgeLightDelay = getSettingInt("E131BridgingInterval") * 1000; };
        readAlwaysTransmit();
        readBridgingInterval();
        registerSettingsListener(SETTINGS_OWNER, "alwaysTransmit",
                                 [readAlwaysTransmit](const std::string&) { readAlwaysTransmit(); });
        registerSettingsListener(SETTINGS_OWNER, "E131BridgingInterval",
                                 [readBridgingInterval](const std::string&) { readBridgingInterval(); });
    });
}

// The thread calls out of the frame pipeline through the environment of the
// engine it drives; without an engine nothing is asked of the rest of the
// daemon.
bool remoteMode(const Sequence* seq) {
    return seq && seq->environment().mode() == REMOTE_MODE;
}

bool playerMode(const Sequence* seq) {
    return seq && IsPlayerMode(seq->environment().mode());
}

bool sendingSync(const Sequence* seq) {
    return seq && seq->environment().sendingSync();
}

bool sequenceRunning(const Sequence* seq) {
    return seq && seq->IsSequenceRunning();
}

bool hasBridgeData(const Sequence* seq) {
    return seq && seq->hasBridgeData();
}

// Whether anything besides a running sequence needs frames.
bool outputDemand(const Sequence* seq, bool forcedLastPass) {
    OutputRequests requests;
    requests.alwaysTransmit = alwaysTransmit != 0;
    requests.forced = outputForced > 0 || forcedLastPass;
    requests.effectsAndVideo = true;
    return OutputNeeded(seq, requests);
}

// The time of the frame being prepared, in ms: the frame's place in the
// sequence, or without one the media position.
int frameTimeMs(bool seqRunning) {
    if (seqRunning) {
        return int(double(channelOutputFrame.load()) * 1000.0 / double(refreshRate.load()));
    }
    return int(double(mediaElapsedSeconds.load()) * 1000.0);
}

int64_t microsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<Micros>(to - from).count();
}

// Frames go out on time only when a busy machine does not push the thread
// aside; without the permission to raise it the thread runs as it is.
void raisePriority() {
    // The default slack lets the kernel wake a sleeper up to 50 µs late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = REALTIME_PRIORITY;
    const int realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (realtime == 0) {
        LogDebug(Loggers::ChannelOut, "Channel output thread runs at real-time priority %d\n", REALTIME_PRIORITY);
        return;
    }
    if (setpriority(PRIO_PROCESS, gettid(), RAISED_NICE) == 0) {
        LogDebug(Loggers::ChannelOut, "Channel output thread runs at nice level %d\n", RAISED_NICE);
        return;
    }
    LogDebug(Loggers::ChannelOut, "Channel output thread runs at normal priority: %s\n", strerror(realtime));
}

const char* threadCreateErrorText(int code) {
    switch (code) {
    case EAGAIN:
        return "Insufficient Resources";
    case EINVAL:
        return "Invalid settings";
    case EPERM:
        return "Invalid Permissions";
    default:
        return "";
    }
}

// The daemon's clock.
class MonotonicClock : public OutputThreadClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline,
                    const std::function<bool()>& woken) override {
        return wake.wait_until(lock, deadline, woken);
    }
};

// The clock the next thread starts with.
class ClockSetting {
public:
    void set(std::shared_ptr<OutputThreadClock> clock) {
        std::lock_guard<std::mutex> guard(lock);
        installed = clock ? std::move(clock) : std::make_shared<MonotonicClock>();
    }
    std::shared_ptr<OutputThreadClock> get() {
        std::lock_guard<std::mutex> guard(lock);
        return installed;
    }

private:
    std::mutex lock;
    std::shared_ptr<OutputThreadClock> installed = std::make_shared<MonotonicClock>();
};

ClockSetting clockSetting;

// Durations of one pass, for the log lines about it.
struct PassTimes {
    TimePoint start, sent, read, end;
    int64_t sendUs() const { return microsBetween(start, sent); }
    int64_t readUs() const { return microsBetween(sent, read); }
    int64_t processUs() const { return microsBetween(read, end); }
};

// The output thread's life: started on demand, kept alive while output is
// needed, ended by itself when idle or by a stop, and always joined before
// another one starts, so that at most one ever works and nothing it uses is
// destroyed under it.
class OutputThread {
public:
    ~OutputThread() {
        // At process exit: never leave a thread running into destroyed objects.
        if (worker.joinable()) {
            requestEnd();
            worker.join();
        }
    }

    void start() {
        if (onWorker()) {
            return;  // it runs: this is it
        }
        std::lock_guard<std::mutex> control(controlLock);
        std::unique_lock<std::mutex> status(statusLock);
        // Taken by a thread in its final idle wait as a reason to go on.
        wakeSerial++;
        statusCond.notify_all();
        if (running) {
            // A thread in its final idle wait either takes the wake-up or is
            // already past its deadline and ending; either settles at once.
            statusCond.wait(status, [this] { return !exiting || !running; });
            if (running && runThread) {
                LogDebug(Loggers::ChannelOut, "Channel Output thread is already running\n");
                return;
            }
            statusCond.wait(status, [this] { return !running && !exiting; });
        }
        status.unlock();
        if (worker.joinable()) {
            worker.join();
        }
        runThread = 1;
        const uint64_t launch = ++launches;
        try {
            worker = std::thread(&OutputThread::run, this, launch);
        } catch (const std::system_error& e) {
            runThread = 0;
            LogErr(Loggers::ChannelOut, "ERROR creating channel output thread: %s\n",
                   threadCreateErrorText(e.code().value()));
            return;
        }
        status.lock();
        statusCond.wait(status, [this, launch] { return startedLaunch == launch; });
    }

    int stop() {
        if (onWorker()) {
            requestEnd();
            return -1;
        }
        std::lock_guard<std::mutex> control(controlLock);
        requestEnd();
        if (!worker.joinable()) {
            return 0;
        }
        {
            std::unique_lock<std::mutex> status(statusLock);
            int waited = 0;
            while (!statusCond.wait_for(status, STOP_WARNING_INTERVAL, [this] { return !running && !exiting; })) {
                waited += int(STOP_WARNING_INTERVAL.count());
                LogWarn(Loggers::ChannelOut,
                        "The channel output thread has not ended %d s after it was asked to; an output may be "
                        "stuck sending. Waiting for it, since the outputs cannot be released while it runs\n",
                        waited);
            }
        }
        worker.join();
        return 0;
    }

    bool isRunning() const { return running; }

    // Under the status lock a running thread that has not been asked to end
    // either is in a pass (and sees the new serial before its idle wait) or
    // waits and is woken: the pass is never lost.
    bool requestPass() {
        {
            std::lock_guard<std::mutex> status(statusLock);
            if (!running || !runThread) {
                return false;
            }
            wakeSerial++;
        }
        statusCond.notify_all();
        cutSleepShort();
        return true;
    }

    void force() {
        wakeSerial++;
        statusCond.notify_all();
        cutSleepShort();
    }

    // The frame being waited for becomes due one new frame period after the
    // previous one, not one of the period the wait began with: a sequence
    // that starts during a long bridging period starts on its own time.
    void periodChanged() {
        {
            std::lock_guard<std::mutex> sleep(sleepLock);
            periodSerial++;
        }
        sleepCond.notify_all();
    }

private:
    // The frame sleep ends now, and the next pass counts as forced.
    void cutSleepShort() {
        {
            std::lock_guard<std::mutex> sleep(sleepLock);
            forceSerial++;
        }
        sleepCond.notify_all();
    }

    bool onWorker() const { return workerId.load() == std::this_thread::get_id(); }

    // Ends the passes and cuts short whatever the thread waits on.
    void requestEnd() {
        {
            std::lock_guard<std::mutex> sleep(sleepLock);
            runThread = 0;
        }
        sleepCond.notify_all();
        {
            // Taken so that a thread about to wait sees runThread first.
            std::lock_guard<std::mutex> status(statusLock);
        }
        statusCond.notify_all();
    }

    void run(uint64_t launch) {
        workerId = std::this_thread::get_id();
        clock = clockSetting.get();
        SetThreadName("VYR-ChannelOut");
        raisePriority();
        const bool remote = remoteMode(sequence);
        keepAlive = remote ? REMOTE_KEEP_ALIVE_PASSES : KEEP_ALIVE_PASSES;
        LogDebug(Loggers::ChannelOut, "RunChannelOutputThread() starting\n");
        {
            std::lock_guard<std::mutex> status(statusLock);
            running = true;
            exiting = false;
            startedLaunch = launch;
            passWakeSerial = wakeSerial.load();
        }
        statusCond.notify_all();
        StartingOutput();
        if (remote) {
            waitForMasterAtStart();
        }
        runPasses(remote);
        {
            std::lock_guard<std::mutex> status(statusLock);
            running = false;
            StoppingOutput();
        }
        {
            std::lock_guard<std::mutex> status(statusLock);
            exiting = false;
        }
        statusCond.notify_all();
        LogDebug(Loggers::ChannelOut, "RunChannelOutputThread() completed\n");
        workerId = std::thread::id();
    }

    // A remote with nothing else to show waits for its master's position;
    // without one it does not start.
    void waitForMasterAtStart() {
        if (outputDemand(sequence, false) || masterFramesPlayed >= 0) {
            return;
        }
        for (int i = 0; i < REMOTE_START_WAIT_MS && runThread && masterFramesPlayed < 0; i++) {
            if (outputDemand(sequence, false)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (masterFramesPlayed < 0 && !outputDemand(sequence, false)) {
            // A pass asked for meanwhile (a blank) is still made.
            std::lock_guard<std::mutex> status(statusLock);
            if (wakeSerial == passWakeSerial) {
                runThread = 0;
            }
        }
    }

    // Before sending on a remote with nothing else to show: a little time
    // for the master's position, or for bridge data.
    void waitForMasterBeforeSend(const Sequence* seq) {
        for (int i = 0; i < REMOTE_PASS_WAIT_MS && runThread && masterFramesPlayed < 0 && !hasBridgeData(seq); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void runPasses(bool remote) {
        TimePoint due = clock->now();  // when the current pass should start
        bool forcedLastPass = false;
        while (runThread) {
            // A wake-up from here on keeps the thread from its idle exit,
            // even one that comes after this pass found nothing to do.
            passWakeSerial = wakeSerial.load();
            PassTimes times;
            times.start = clock->now();
            Sequence* seq = sequence;
            if (sendingSync(seq) && sequenceRunning(seq)) {
                const int frame = int(channelOutputFrame.load());
                seq->environment().sendSyncPosition(seq->GetStatusSnapshot().filename, frame,
                                                    float(frame) / refreshRate.load());
            }
            const bool demand = outputDemand(seq, forcedLastPass);
            forcedLastPass = false;
            if (outputFrames != 0 && seq) {
                if (!seq->dataProcessed || seq->hasBridgeData()) {
                    seq->ProcessSequenceData(frameTimeMs(seq->IsSequenceRunning()));
                }
                if (remote && !demand && masterFramesPlayed < 0) {
                    waitForMasterBeforeSend(seq);
                }
                seq->SendSequenceData();
            }
            times.sent = clock->now();
            if (seq && (seq->IsSequenceRunning() || keepAlive > 0)) {
                const int skip = seq->IsSequenceRunning() ? frameSkip.exchange(0) : 0;
                if (skip != 0) {
                    seq->SeekSequenceFile(int(channelOutputFrame.load()) + skip + 1);
                }
                seq->ReadSequenceData(false);
            }
            times.read = clock->now();
            // With bridge data the frame is processed just before it is sent
            // instead, so that it carries the newest data.
            if (seq && !seq->hasBridgeData()) {
                seq->ProcessSequenceData(frameTimeMs(seq->IsSequenceRunning()));
            }
            times.end = clock->now();
            if (slowPasses.passTook(microsBetween(times.start, times.end))) {
                LogWarn(Loggers::ChannelOut,
                        "SLOW Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, FrameNum: %ld\n",
                        lightDelay.load(), (long long)times.sendUs(), (long long)times.readUs(),
                        (long long)times.processUs(), (long)channelOutputFrame.load());
            }
            const bool active = sequenceRunning(seq) || demand || hasBridgeData(seq);
            if (active) {
                keepAlive = remote ? REMOTE_KEEP_ALIVE_PASSES : KEEP_ALIVE_PASSES;
                logPass(times);
            } else {
                // A file opened and about to start keeps the period its
                // open set, or its first frames would go out at this one.
                if (!seq || seq->GetStatusSnapshot().filename.empty()) {
                    lightDelay = bridgeLightDelay.load();
                }
                if (keepAlive > 0) {
                    keepAlive--;
                } else {
                    if (!waitWhileIdle()) {
                        break;
                    }
                    due = clock->now();
                    continue;
                }
            }
            due = sleepUntilNextFrame(due, forcedLastPass);
        }
    }

    void logPass(const PassTimes& times) {
        if (!WillLog(LOG_DEBUG, Loggers::ChannelOut)) {
            return;
        }
        const int delay = lightDelay;
        const int64_t left = delay - microsBetween(times.start, times.end);
        const uint64_t frame = channelOutputFrame;
        const int64_t startUs = std::chrono::duration_cast<Micros>(times.start.time_since_epoch()).count();
        bool due = left <= 0 || frame <= 1;
        if (!due && lastStatTime + STATS_INTERVAL_US < startUs) {
            due = true;
            lastStatTime = startUs;
        }
        if (due) {
            LogDebug(Loggers::ChannelOut,
                     "Output Thread: Loop: %dus, Send: %lldus, Read: %lldus, Process: %lldus, Sleep: %dus, "
                     "FrameNum: %ld\n",
                     delay, (long long)times.sendUs(), (long long)times.readUs(), (long long)times.processUs(),
                     int(std::max<int64_t>(left, 0)), (long)frame);
        }
    }

    // The final idle wait: true when something asked for output again, false
    // when the thread should end (deadline or stop).
    bool waitWhileIdle() {
        std::unique_lock<std::mutex> status(statusLock);
        exiting = true;
        const uint64_t seen = passWakeSerial;
        const bool woken = clock->sleepUntil(status, statusCond, clock->now() + FINAL_IDLE_WAIT,
                                             [this, seen] { return !runThread || wakeSerial != seen; });
        if (!runThread) {
            return false;
        }
        if (!woken) {
            runThread = 0;
            return false;
        }
        exiting = false;
        keepAlive = KEEP_ALIVE_PASSES;
        status.unlock();
        statusCond.notify_all();
        return true;
    }

    // Sleeps until the frame after the one due at `due` is due and returns
    // when that is. Deadlines follow one another by the frame period rather
    // than by the time each pass really started, so that wake-up latency
    // never adds up; a thread more than a whole period late starts afresh
    // from now instead of rushing frames out to catch up. A new frame period
    // set meanwhile times the frame being waited for. A force cuts the sleep
    // short and counts as output demand on the next pass.
    TimePoint sleepUntilNextFrame(TimePoint due, bool& forced) {
        std::unique_lock<std::mutex> sleep(sleepLock);
        const uint64_t seenForce = forceSerial;
        for (;;) {
            const uint64_t seenPeriod = periodSerial;
            const Micros period(lightDelay.load());
            const TimePoint next = due + period;
            const TimePoint now = clock->now();
            if (next <= now || !runThread) {
                return now - next > period ? now : next;
            }
            clock->sleepUntil(sleep, sleepCond, next, [this, seenForce, seenPeriod] {
                return !runThread || forceSerial != seenForce || periodSerial != seenPeriod;
            });
            if (runThread && forceSerial != seenForce) {
                sleep.unlock();
                LogDebug(Loggers::ChannelOut, "Forced output\n");
                forced = true;
                return clock->now();
            }
            if (periodSerial == seenPeriod) {
                return next;
            }
        }
    }

    std::mutex controlLock;  // one start or stop at a time; guards `worker` and `launches`
    std::thread worker;
    uint64_t launches = 0;
    std::atomic<std::thread::id> workerId{};

    // The start, stop and idle-exit hand-shake.
    std::mutex statusLock;
    std::condition_variable statusCond;
    std::atomic<bool> running{false};   // written under statusLock
    std::atomic<bool> exiting{false};   // in the final idle wait; written under statusLock
    std::atomic<uint64_t> wakeSerial{0};
    uint64_t startedLaunch = 0;         // under statusLock

    // The frame sleep.
    std::mutex sleepLock;
    std::condition_variable sleepCond;
    uint64_t forceSerial = 0;   // under sleepLock
    uint64_t periodSerial = 0;  // under sleepLock

    // The output thread's time, taken at its start.
    std::shared_ptr<OutputThreadClock> clock;

    // The output thread's own.
    int keepAlive = KEEP_ALIVE_PASSES;
    uint64_t passWakeSerial = 0;
    SlowPassCounter slowPasses;
    int64_t lastStatTime = 0;
};

OutputThread outputThread;

} // namespace

void StartChannelOutputThread() {
    LogDebug(Loggers::ChannelOut, "StartChannelOutputThread()\n");
    readSettingsOnce();
    if (playerMode(sequence)) {
        mediaOffset = float(getSettingInt("mediaOffset")) * 0.001f;
        LogDebug(Loggers::MediaOut, "Using mediaOffset of %.3f\n", mediaOffset.load());
    }
    outputThread.start();
}

int StopChannelOutputThread() {
    LogDebug(Loggers::ChannelOut, "StopChannelOutputThread()\n");
    return outputThread.stop();
}

bool ChannelOutputThreadIsRunning() {
    return outputThread.isRunning();
}

int ChannelOutputThreadIsEnabled() {
    return outputFrames.load();
}

void EnableChannelOutput() {
    LogDebug(Loggers::ChannelOut, "EnableChannelOutput()\n");
    outputFrames = 1;
}

void DisableChannelOutput() {
    LogDebug(Loggers::ChannelOut, "DisableChannelOutput()\n");
    outputFrames = 0;
}

void ForceChannelOutputNow() {
    LogDebug(Loggers::ChannelOut, "ForceChannelOutputNow()\n");
    outputThread.force();
}

bool RequestChannelOutputPass() {
    return outputThread.requestPass();
}

void StartForcingChannelOutput() {
    outputForced++;
    StartChannelOutputThread();
}

void StopForcingChannelOutput() {
    int forced = outputForced.load();
    while (forced > 0 && !outputForced.compare_exchange_weak(forced, forced - 1)) {
    }
}

void SetChannelOutputThreadClock(std::shared_ptr<OutputThreadClock> clock) {
    clockSetting.set(std::move(clock));
}

void SetChannelOutputRefreshRate(float framesPerSecond) {
    refreshRate = framesPerSecond;
    const int period = int(1000000.0 / double(framesPerSecond));
    sequenceLightDelay = period;
    lightDelay = period;
    outputThread.periodChanged();
}

float GetChannelOutputRefreshRate() {
    return refreshRate.load();
}

void UpdateMasterPosition(int framesPlayed) {
    masterFramesPlayed = framesPlayed;
    CalculateNewChannelOutputDelayForFrame(framesPlayed);
}

void ResetMasterPosition() {
    masterFramesPlayed = -1;
}

bool MediaSyncCheckDue(float mediaSeconds, float nextCheck) {
    return mediaSeconds > nextCheck || nextCheck >= mediaSeconds + MEDIA_JUMP_BACK_SECONDS;
}

void CalculateNewChannelOutputDelay(float mediaSeconds) {
    const float offset = mediaOffset;
    mediaElapsedSeconds = std::max(0.0f, mediaSeconds - offset);
    if (remoteMode(sequence) || !sequenceRunning(sequence)) {
        return;
    }
    if (!MediaSyncCheckDue(mediaSeconds, nextSyncCheck)) {
        return;
    }
    const float rate = refreshRate;
    nextSyncCheck = mediaSeconds + float(MEDIA_SYNC_FRAMES) / rate;
    const int expected = int(rate * (mediaSeconds - offset));
    const int sent = int(channelOutputFrame.load());
    LogDebug(Loggers::ChannelOut, "Media Position: %.2f, Offset: %.3f, Frames Sent: %d, Expected: %d, Diff: %d\n",
             mediaSeconds, offset, sent, expected, sent - expected);
    CalculateNewChannelOutputDelayForFrame(expected);
}

void CalculateNewChannelOutputDelayForFrame(int targetFrame) {
    FrameSyncInput input;
    input.framesSent = int64_t(channelOutputFrame.load());
    input.target = targetFrame;
    input.refreshRate = refreshRate;
    input.nominalDelay = sequenceRunning(sequence) ? sequenceLightDelay.load() : bridgeLightDelay.load();
    input.currentDelay = lightDelay;
    input.sendingSync = sendingSync(sequence);
    const FrameSyncDecision decision = DecideFrameSync(input);
    const int sent = int(input.framesSent);
    switch (decision.skip) {
    case FrameSyncDecision::Skip::Few:
        LogDebug(Loggers::ChannelOut, "Skipping a few frames - We are at %d, master is at: %d\n", sent, targetFrame);
        break;
    case FrameSyncDecision::Skip::Many:
        LogDebug(Loggers::ChannelOut, "Skipping many frames - We are at %d, master is at: %d\n", sent, targetFrame);
        break;
    case FrameSyncDecision::Skip::Hold:
    case FrameSyncDecision::Skip::None:
        break;
    }
    if (decision.skip != FrameSyncDecision::Skip::None) {
        frameSkip = decision.frameSkip;
    }
    if (decision.stepped) {
        LogDebug(Loggers::ChannelOut, "LightDelay: %d, newLightDelay: %d,   DiffFrames: %d     %d/%d\n",
                 input.currentDelay, decision.lightDelay, decision.diff, sent, targetFrame);
    }
    lightDelay = decision.lightDelay;
}

FrameSyncDecision DecideFrameSync(const FrameSyncInput& input) {
    FrameSyncDecision decision;
    decision.lightDelay = input.currentDelay;
    const int nominal = input.nominalDelay;
    int diff = int(input.framesSent - input.target);
    if (!input.sendingSync) {
        const float half = input.refreshRate / 2;
        if (diff < -4 && float(diff) > -half) {
            decision.skip = FrameSyncDecision::Skip::Few;
            decision.frameSkip = 4;
            diff += 4;
        } else if (diff < -4) {
            decision.skip = FrameSyncDecision::Skip::Many;
            decision.frameSkip = int(input.target - input.framesSent);
            decision.diff = diff;
            decision.lightDelay = nominal;
            return decision;
        } else if (diff > 2) {
            decision.skip = FrameSyncDecision::Skip::Hold;
            decision.frameSkip = -1;
            diff -= 1;
        }
    }
    decision.diff = diff;
    const int current = input.currentDelay;
    if (diff < -1 || diff > 1) {
        decision.stepped = true;
        const bool ahead = input.framesSent > input.target;
        if ((ahead && current < nominal) || (!ahead && current > nominal)) {
            // The correction changes side: back to nominal first.
            decision.lightDelay = nominal;
        } else {
            // Bounded both ways, so that one large difference (a media clock
            // that jumped, a master that restarted) never stretches or
            // squeezes a frame out of all proportion.
            const int64_t step = int64_t(nominal / 100) * diff;
            decision.lightDelay = int(std::clamp<int64_t>(int64_t(current) + step,
                                                          int64_t(nominal) - MAX_FRAME_PERIOD_CORRECTION_US,
                                                          int64_t(nominal) + MAX_FRAME_PERIOD_CORRECTION_US));
        }
    } else if (diff == -1) {
        if (current > nominal) {
            decision.lightDelay = nominal;
        }
    } else if (diff == 1) {
        if (current < nominal) {
            decision.lightDelay = nominal;
        }
    } else {
        decision.lightDelay = nominal;
    }
    return decision;
}

bool SlowPassCounter::passTook(int64_t microseconds) {
    constexpr int64_t SLOW_US = 50000;
    constexpr int64_t VERY_SLOW_US = 150000;
    constexpr int WARN_AFTER = 3;
    if (microseconds > VERY_SLOW_US) {
        slowPasses = WARN_AFTER;
        return false;
    }
    if (microseconds <= SLOW_US) {
        slowPasses = 0;
        return false;
    }
    return ++slowPasses > WARN_AFTER;
}
