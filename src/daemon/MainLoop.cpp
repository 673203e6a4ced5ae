/*
 * Runs the daemon's main thread from the set-up of its event sources to their teardown. The
 * components first put their descriptors and callbacks into one map, which is then handed to
 * epoll. Each pass waits for events or a time-out, then restarts the output thread if needed,
 * drives the player or remote media, and consults the scheduler before housekeeping, timers,
 * transfers and GPIO inputs get their turn. The player's pacing sets the length of the next wait.
 * Clearing runMainVyrdLoop ends the loop, and the teardown follows on the same thread.
 */
#include <SDL2/SDL.h>

#include <cstring>
#include <functional>
#include <map>

#include "EPollManager.h"
#include "daemon/MainLoopPacing.h"
#include "sync/MultiSync.h"
#include "sync/NetworkMonitor.h"
#include "OutputMonitor.h"
#include "PluginManager.h"
#include "Sensors.h"
#include "Sequence.h"
#include "daemon/Statistics.h"
#include "daemon/StopSignals.h"
#include "base/CurlManager.h"
#include "base/FileMonitor.h"
#include "base/events.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "channeloutput/channeloutputthread.h"
#include "commands/CommandSocket.h"
#include "commands/Commands.h"
#include "e131bridge.h"
#include "gpio.h"
#include "httpAPI.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/Player.h"
#include "playlist/Scheduler.h"
#include "vyrd.h"

namespace {

using CallbackMap = std::map<int, std::function<bool(int)>>;

// Counted in housekeeping runs. The test is for below zero, so 200 means that the 201st run makes
// the first request, a little over three minutes at one run a second.
constexpr int STATS_FIRST_COUNTDOWN = 200;
// About 16.8 hours at one run a second. This only sets how often the question is asked; the
// ten-day gate in PublishStatsBackground decides whether anything is sent.
constexpr int STATS_COUNTDOWN = 60480;

// Runs about once a second.
class Housekeeping {
public:
    // Keeps a reference, so the server must outlive this object; MainLoop declares the server
    // first and so destroys it last.
    explicit Housekeeping(APIServer& api) : api(api) {}

    void run() {
        MultiSync::INSTANCE.PeriodicPing();
        if (--statsCountdown < 0) {
            PublishStatsBackground(statsReason);
            statsReason = "normal";
            statsCountdown = STATS_COUNTDOWN;
        }
        api.periodicWork();
    }

private:
    APIServer& api;
    int statsCountdown = STATS_FIRST_COUNTDOWN;
    std::string statsReason = "Startup";
};

void addSocketCallbacks(CallbackMap& callbacks) {
    int commandSocket = Command_Initialize();
    LogDebug(Loggers::General, "Command socket: %d\n", commandSocket);
    // A negative descriptor means there is no socket to watch; it is left out of the map and the
    // daemon runs on without that input.
    if (commandSocket >= 0) {
        callbacks[commandSocket] = [](int) {
            CommandProc();
            return false;
        };
    }
    int syncSocket = MultiSync::INSTANCE.GetControlSock();
    LogDebug(Loggers::General, "Multisync socket: %d\n", syncSocket);
    if (syncSocket >= 0) {
        callbacks[syncSocket] = [](int) {
            MultiSync::INSTANCE.ProcessControlPacket(false);
            return false;
        };
    }
}

// Raises at most one warning, the one for the most verbose level. It is called once before the
// loop, so a level changed later adds none from here.
void raiseVerboseLoggingWarning() {
    int level = MinimumLogLevel();
    if (level == LOG_EXCESSIVE) {
        WarningHolder::AddWarning(2, "A Log Level is set to Excessive", {});
    } else if (level == LOG_DEBUG) {
        WarningHolder::AddWarning(3, "A Log Level is set to Debug", {});
    }
}

bool outputNeeded(int alwaysTransmit, int waitResult) {
    OutputRequests requests;
    requests.alwaysTransmit = alwaysTransmit != 0;
    requests.forced = waitResult == EPollManager::WAIT_FORCE_OUTPUT;
    return OutputNeeded(sequence, requests);
}

// The order matters: pacing.playing() must see the status of the previous pass to notice a start
// from idle. Going from status 0 to 1 shortens the wait to 10 ms; when the status later drops from
// 1 to 0, playlistEnded reports it once and the clean-up runs.
void drivePlayer(PlayerPacing& pacing) {
    Player& player = Player::INSTANCE;
    if (player.IsPlaying()) {
        pacing.playing();
        player.Process();
    }
    if (pacing.playlistEnded(player.GetStatus())) {
        player.Cleanup();
        // Passes on the schedule entry of the playlist that just ended, or -1 when the schedule
        // had not started it.
        scheduler->CheckIfShouldBePlayingNow(0, player.WasScheduled() ? player.GetScheduleEntry() : -1);
        // The status is read afresh because the schedule check may have started another playlist;
        // the wait then stays at 10 ms instead of going back to 50.
        pacing.afterPlaylistEnd(player.GetStatus());
    }
}

} // namespace

void MainLoop() {
    RegisterShutdownHandler(ShutdownVyrdCallback);
    LogDebug(Loggers::General, "MainLoop()\n");

    CallbackMap callbacks;
    addSocketCallbacks(callbacks);
    StopSignals::AddCallback(callbacks);
    Bridge_Initialize(callbacks);
    APIServer apiServer;
    apiServer.Init();
    OutputMonitor::INSTANCE.Initialize(callbacks);
    GPIOManager::INSTANCE.Initialize(callbacks);
    PluginManager::INSTANCE.addControlCallbacks(callbacks);
    NetworkMonitor::INSTANCE.Init(callbacks);
    Sensors::INSTANCE.Init(callbacks);
    FileMonitor::INSTANCE.Initialize(callbacks);

    StartChannelOutputThread();
    if (getSettingInt("restarted") == 0) {
        sequence->SendBlankingData();
    }
    // This setting and the mode are read once, so a change to either has no effect on a loop that
    // is already running.
    const int alwaysTransmit = getSettingInt("alwaysTransmit");
    const int mode = getVyrmode();
    if (IsPlayerMode(mode)) {
        scheduler->CheckIfShouldBePlayingNow(0, -1);
    }
    CommandManager::INSTANCE.TriggerPreset("VYRD_STARTED");
    // Must come after all the initializers above: an entry put into the map later would not reach
    // epoll through this loop.
    for (auto& [fd, callback] : callbacks) {
        EPollManager::INSTANCE.addFileDescriptor(fd, callback);
    }
    MultiSync::INSTANCE.Discover();
    Events::Ready();
    LogInfo(Loggers::General, "Starting main processing loop\n");
    raiseVerboseLoggingWarning();

    HousekeepingCounter housekeepingCounter;
    Housekeeping housekeeping(apiServer);
    PlayerPacing pacing;
    while (runMainVyrdLoop != 0) {
        int result = EPollManager::INSTANCE.waitForEvents(pacing.waitMs());
        if (result == EPollManager::WAIT_INTERRUPTED) {
            continue;
        }
        if (result == EPollManager::WAIT_FAILED) {
            LogErr(Loggers::General, "Main epoll() failed: %s\n", strerror(errno));
            // Clearing the flag, rather than breaking out, also tells other code that tests it
            // that the loop is over; the normal teardown still follows.
            runMainVyrdLoop = 0;
            continue;
        }
        if (!ChannelOutputThreadIsRunning() && outputNeeded(alwaysTransmit, result)) {
            StartChannelOutputThread();
        }
        if (IsPlayerMode(mode)) {
            drivePlayer(pacing);
        } else if (mode == REMOTE_MODE && mediaOutputStatus.status == 1) {
            Player::INSTANCE.ProcessMedia();
        }
        scheduler->ScheduleProc();

        bool housekeepingDue;
        if (result == EPollManager::WAIT_TIMED_OUT) {
            // Empties SDL's event queue and discards what it held.
            for (SDL_Event event; SDL_PollEvent(&event);) {
            }
            housekeepingDue = housekeepingCounter.afterTimeout();
        } else {
            if (result == EPollManager::WAIT_FORCE_OUTPUT) {
                ForceChannelOutputNow();
            }
            housekeepingDue = housekeepingCounter.afterEvents();
        }
        if (housekeepingDue) {
            housekeeping.run();
        }
        // Timers are checked once a pass, so one may fire late by as much as the wait, 50 ms when
        // idle, plus the work of the pass.
        if (Timers::INSTANCE.hasTimers && GetTimeMS() >= Timers::INSTANCE.nextTimer) {
            Timers::INSTANCE.fireTimersInternal(GetTimeMS());
        }
        if (CurlManager::INSTANCE.pendingCount()) {
            CurlManager::INSTANCE.doProcessCurls();
        }
        GPIOManager::INSTANCE.CheckGPIOInputs();
    }

    FileMonitor::INSTANCE.Cleanup();
    LogInfo(Loggers::General, "Stopping channel output thread.\n");
    StopChannelOutputThread();
    Bridge_Shutdown();
    EPollManager::INSTANCE.shutdown();
    // The pipe is closed only after epoll has been shut down, so its descriptor is not closed
    // while still being watched.
    StopSignals::Close();
    LogInfo(Loggers::General, "Main Loop complete, shutting down.\n");
}
