/*
 * Runs the player daemon from process start to exit or re-exec. Settings are loaded first, then
 * overridden by the command line, and only then does the process detach from its terminal and
 * bring up the subsystems. VyrdMain blocks in MainLoop and afterwards takes the subsystems down in
 * an order set by who still uses whom. Stop and restart requests from event topics and from
 * commands go through ShutdownVyrd, while ShutdownVyrdCallback records the outcome in two atomics
 * shared with the main loop. A restart replaces the process with a fresh one whose arguments carry
 * over the log levels and a scheduled playlist that was playing.
 */
#include "vyrd.h"

#include <Magick++.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "ChannelTester.h"
#include "daemon/DaemonWiring.h"
#include "daemon/CrashHandler.h"
#include "sync/MultiSync.h"
#include "OutputMonitor.h"
#include "sync/PingManager.h"
#include "sync/RemoteFollower.h"
#include "sync/RemoteMediaFollower.h"
#include "PluginManager.h"
#include "Sensors.h"
#include "Sequence.h"
#include "daemon/Statistics.h"
#include "daemon/StopSignals.h"
#include "base/CurlManager.h"
#include "base/FileMonitor.h"
#include "base/events.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/shutdown.h"
#include "base/strings.h"
#include "base/version.h"
#include "base/warnings.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "commands/CommandSocket.h"
#include "commands/Commands.h"
#include "effects.h"
#include "gpio.h"
#include "mediaoutput/BackgroundMediaCommands.h"
#include "mediaoutput/URLCommand.h"
#include "mediaoutput/VolumeCommands.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "overlays/PixelOverlayManager.h"
#include "playlist/Player.h"
#include "playlist/Scheduler.h"
#include "util/BBBUtils.h"
#include "daemon/TavrinHardware.h"

// Starts at 1, drops to 0 when ShutdownVyrdCallback asks the loop to end, and becomes -1 in
// VyrdMain once the scheduler and sequence objects are deleted.
std::atomic<int> runMainVyrdLoop{1};
// Read near the end of VyrdMain, after the subsystems are down, to choose between a plain return
// and execRestart.
std::atomic<bool> restartVyrd{false};

namespace {

// These options have no short letter, so getopt_long returns these numbers instead. They must
// differ from each other and from every letter used in the table.
constexpr int OPT_LOG_LEVEL = 2;
constexpr int OPT_DETECT_PIFACE = 4;

// The second column is 1 where the option needs an argument. A null third column makes getopt_long
// return the fourth value, so "--volume 50" reaches the same case as "-v 50". The row of zeros
// ends the table and must stay last.
const option long_options[] = {
    {"displayvers", 0, nullptr, 'V'},
    {"foreground", 0, nullptr, 'f'},
    {"daemonize", 0, nullptr, 'd'},
    {"restarted", 0, nullptr, 'r'},
    {"volume", 1, nullptr, 'v'},
    {"mode", 1, nullptr, 'm'},
    {"log-file", 1, nullptr, 'l'},
    {"playlist", 1, nullptr, 'p'},
    {"position", 1, nullptr, 'P'},
    {"detect-hardware", 0, nullptr, 'H'},
    {"detect-piface", 0, nullptr, OPT_DETECT_PIFACE},
    {"configure-hardware", 0, nullptr, 'C'},
    {"help", 0, nullptr, 'h'},
    {"log-level", 1, nullptr, OPT_LOG_LEVEL},
    {nullptr, 0, nullptr, 0},
};

// The result becomes the exit status of the process: anything nonzero from DetectTavrinHardware
// turns into 1, and zero stays 0.
int detectHardware(bool configure) {
    BBBPinProvider provider;
    PinCapabilities::InitGPIO("VYRD", &provider);
    SetLogFile("", true);
    Loggers::Setting.setLevel(LOG_DEBUG);
    return DetectTavrinHardware(configure ? 1 : 0) ? 1 : 0;
}

// A text that SetLogLevelComplex rejects is reported and dropped, and startup goes on with the
// levels already in force.
void setLogLevelFromCommandLine(const char* levelText) {
    if (!SetLogLevelComplex(levelText)) {
        LogWarn(Loggers::Setting, "Ignoring --log-level \"%s\": not a level text (see --help)\n", levelText);
        return;
    }
    printf("%s\n", GetLogLevelString().c_str());
    LogInfo(Loggers::Setting, "Log Level set to %d (%s)\n", MinimumLogLevel(), levelText);
}

// The local web server that carries out machine shutdown and reboot.
std::string localWebServer() {
    // Looked up for every request instead of being kept, so the setting's current value is used.
    // The callers' paths begin with a slash, so the value is joined to them as it is.
    return getSetting("WebServerURL");
}

// Only the end of the topic is compared, so "/system/vyrd/stop" stops the daemon and
// "/system/vyrd/restart" restarts it. The payload is ignored, and any other topic under the
// subscription leaves just a warning.
void vyrdTopicCallback(const std::string& topic, const std::string& /*payload*/) {
    LogDebug(Loggers::Control, "System Callback for %s\n", topic.c_str());
    if (endsWith(topic, "/stop")) {
        LogInfo(Loggers::Control, "Stopping VYR for request:   %s\n", topic.c_str());
        ShutdownVyrd(false);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(Loggers::Control, "Restarting VYR for request:   %s\n", topic.c_str());
        ShutdownVyrd(true);
    } else {
        LogWarn(Loggers::Control, "Invalid request in vyrd_callback  %s\n", topic.c_str());
    }
}

// Here "/restart" reboots the whole machine, while the same ending in vyrdTopicCallback restarts
// just the daemon. The subscribed topic decides which of the two callbacks sees it.
void systemTopicCallback(const std::string& topic, const std::string& /*payload*/) {
    LogDebug(Loggers::Control, "System Callback for %s\n", topic.c_str());
    std::string path;
    if (endsWith(topic, "/shutdown")) {
        LogInfo(Loggers::Control, "Shutting down OS for request:   %s\n", topic.c_str());
        path = "/api/system/shutdown";
    } else if (endsWith(topic, "/restart")) {
        LogInfo(Loggers::Control, "Restarting VYR for request:   %s\n", topic.c_str());
        path = "/api/system/reboot";
    } else {
        LogWarn(Loggers::Control, "Invalid  request in mqtt_system_callback  %s\n", topic.c_str());
        // Leaves before the request is made, so an unknown topic never reaches the web server with
        // an empty path.
        return;
    }
    std::string body;
    // The reply text is not looked at; success is judged by the return value alone.
    if (!urlGet(localWebServer() + path, body)) {
        LogErr(Loggers::Control, "The local web server did not carry out %s\n", path.c_str());
    }
}

// Sensors are gathered from three places in turn: detected hardware, the cape's file and the
// user's file. Either file may be absent or fail to load, in which case it is skipped and the
// others still count.
void loadSensors() {
    Sensors::INSTANCE.DetectHWSensors();
    Json::Value root;
    std::string capeSensors = getVyrMediaDir() + "/tmp/cape-sensors.json";
    if (FileExists(capeSensors) && LoadJsonFromFile(capeSensors, root)) {
        if (root.isMember("sensorSources")) {
            Sensors::INSTANCE.addSensorSources(root["sensorSources"]);
        }
        // A file without a "sensors" member passes a null JSON value here, because operator[] on a
        // non-const Json::Value creates the missing member.
        Sensors::INSTANCE.addSensors(root["sensors"]);
    }
    std::string userSensors = getVyrMediaDir() + "/config/sensors.json";
    if (FileExists(userSensors) && LoadJsonFromFile(userSensors, root)) {
        Sensors::INSTANCE.addSensors(root["sensors"]);
    }
}

// Stop and restart requests through the command socket and the API.
class ShutdownCommand : public Command {
public:
    // One class serves both commands; the flag picks the description, the request and the reply
    // text.
    ShutdownCommand(const std::string& name, bool restart) :
        Command(name, restart ? "Restarts the daemon" : "Stops the daemon"), restart(restart) {}
    std::unique_ptr<Result> run(const std::vector<std::string>& /*args*/) override {
        ShutdownVyrd(restart);
        return std::make_unique<Result>(restart ? "Restarting" : "Stopping");
    }

private:
    bool restart;
};

// The unique_ptrs hand ownership of the command objects to the manager. VyrdMain calls this right
// after CommandManager's Init.
void registerDaemonCommands() {
    CommandManager::INSTANCE.addCommand(std::make_unique<ShutdownCommand>("Stop VYRD", false));
    CommandManager::INSTANCE.addCommand(std::make_unique<ShutdownCommand>("Restart VYRD", true));
    CommandManager::INSTANCE.addCommand(std::make_unique<URLCommand>());
    RegisterVolumeCommands();
    RegisterBackgroundMediaCommands();
}

bool mediaDirectoryUsable() {
    std::string media = getVyrMediaDir();
    // Execute permission on a directory is the right to reach the files inside it, so read and
    // write alone would not be enough.
    if (!DirectoryExists(media) || access(media.c_str(), R_OK | W_OK | X_OK) != 0) {
        fprintf(stderr, "The media directory %s does not exist or is not readable and writable: %s\n",
                media.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The arguments are taken by value because argv holds raw pointers into these strings, which must
// stay alive and unmoved until execv. The call comes back only if execv fails, since success
// replaces the running program.
void execRestart(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    // execv does not search PATH, so the first argument has to be a usable path, which
    // RestartArguments builds from the daemon's directory.
    execv(argv[0], argv.data());
    LogErr(Loggers::General, "Restart failed: cannot execute %s: %s\n", argv[0], strerror(errno));
}

} // namespace

// The whole text is a printf format, so a literal percent sign added to it must be doubled.
void usage(const char* appname) {
    printf("Usage: %s [OPTION...]\n"
           "\n"
           "vyrd is the Tavrin Player daemon.\n"
           "\n"
           "Options:\n"
           "  -f, --foreground              - Don't daemonize the application.  In the\n"
           "                                  foreground, all logging will be on the\n"
           "                                  console instead of the log file\n"
           "  -d, --daemonize               - Daemonize even if the config file says not to.\n"
           "  -v, --volume VOLUME           - Set a volume (over-written by config file)\n"
           "  -m, --mode MODE               - Set the mode: \"player\", \"bridge\",\n"
           "                                  \"master\", or \"remote\"\n"
           "  -l, --log-file FILENAME       - Set the log file\n"
           "  -H  --detect-hardware         - Detect Tavrin hardware on SPI port\n"
           "  -C  --configure-hardware      - Configure detected Tavrin hardware on SPI\n"
           "  -h, --help                    - This menu.\n"
           "      --log-level LEVEL         - Set the global log output level (all loggers):\n"
           "                                  \"info\", \"warn\", \"debug\", \"excess\")\n"
           "      --log-level LEVEL:logger  - Set the log level for one or more loggers.\n"
           "                                  each level should be separated by semicolons\n"
           "                                  with one or more loggers separated by commas.\n"
           "                                  example: debug:schedule,player;excess:mqtt \n"
           "                                  valid loggers are: \n"
           "                                    ChannelData - channel data itself\n"
           "                                    ChannelOut  - channel output code\n"
           "                                    Command     - command processing\n"
           "                                    Control     - Control socket debugging\n"
           "                                    E131Bridge  - E1.31 bridge\n"
           "                                    Effect      - Effects sequences\n"
           "                                    General     - general messages\n"
           "                                    GPIO        - GPIO Input handling\n"
           "                                    HTTP        - HTTP API requests\n"
           "                                    MediaOut    - Media file handling\n"
           "                                    Playlist    - Playlist handling\n"
           "                                    Plugin      - Plugin handling\n"
           "                                    Schedule    - Playlist scheduling\n"
           "                                    Sequence    - Sequence parsing\n"
           "                                    Setting     - Settings parsing\n"
           "                                    Sync        - Player/Remote Synchronization\n"
           "                                  The default logging is read from settings\n",
           appname);
}

// Most options are stored as settings, which is how the rest of startup sees them. Version, help,
// hardware detection and bad input end the process from here, so a return means that startup
// should go on.
int parseArguments(int argc, char** argv) {
    // The default goes in before the loop so that a later -l replaces it.
    SetSetting("logFile", getVyrMediaDir() + "/logs/vyrd.log");
    optind = 0;  // full re-initialisation, so the parser can run more than once
    int c;
    // A colon after a letter means that the option takes an argument, delivered in optarg. The
    // letters must agree with the long option table.
    while ((c = getopt_long(argc, argv, "Vfdrv:m:l:p:P:HCh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'V':
            printVersionInfo();
            exit(0);
        case 'f':
            SetSetting("daemonize", 0);
            break;
        case 'd':
            SetSetting("daemonize", 1);
            break;
        case 'r':
            SetSetting("restarted", 1);
            break;
        case 'v':
            setVolume(atoi(optarg));
            break;
        case 'm':
            // The name is checked before it is stored, so a misspelt mode stops startup with the
            // usage text and never reaches the settings.
            if (!VyrModeFromName(optarg)) {
                fprintf(stderr, "%s: unknown mode \"%s\"\n", argv[0], optarg);
                usage(argv[0]);
                exit(1);
            }
            SetSetting("vyrMode", optarg);
            break;
        case 'l':
            SetSetting("logFile", optarg);
            break;
        case 'p':
            SetSetting("resumePlaylist", optarg);
            break;
        case 'P':
            SetSetting("resumePosition", atoi(optarg));
            break;
        case 'H':
        case 'C':
            // Both options share one path and differ only in whether the hardware is also
            // configured. The process exits here without starting the daemon.
            exit(detectHardware(c == 'C'));
        case 'h':
            usage(argv[0]);
            exit(0);
        case OPT_LOG_LEVEL:
            setLogLevelFromCommandLine(optarg);
            break;
        default:  // --detect-piface and anything outside the table
            usage(argv[0]);
            exit(1);
        }
    }
    // Done after the loop so that the order of options does not matter: "-l x -f" and "-f -l x"
    // give the same file and the same foreground flag.
    SetLogFile(getSetting("logFile"), getSettingInt("daemonize") == 0);
    return 0;
}

// Detaches with two forks: the first lets setsid succeed, the second leaves a process that is not
// a session leader and so cannot pick up a controlling terminal again. Only the grandchild returns
// from here; both earlier processes exit. A fork carries over just the calling thread, so threads
// the daemon relies on must be started afterwards.
void CreateDaemon() {
    pid_t pid = fork();
    if (pid < 0) {
        LogErr(Loggers::General, "Cannot daemonize: fork failed: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        exit(0);
    }
    // With an empty mask, files get exactly the mode bits that the creating call asks for.
    umask(0);
    // setsid fails for a process group leader. The child of the fork above is never one, since it
    // has a new process id but its parent's group.
    if (setsid() < 0) {
        LogErr(Loggers::General, "Cannot daemonize: setsid failed: %s\n", strerror(errno));
        exit(1);
    }
    // Without a terminal a hang-up means nothing to the daemon.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Set before the second fork because the child inherits an ignored signal, so the grandchild
    // is covered from its first instruction, even while the session leader is exiting.
    if (sigaction(SIGHUP, &ignore, nullptr) != 0) {
        LogWarn(Loggers::General, "SIGHUP will end the daemon: it cannot be ignored: %s\n", strerror(errno));
    }
    pid = fork();
    if (pid < 0) {
        LogErr(Loggers::General, "Cannot daemonize: second fork failed: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        exit(0);
    }
    // Standard descriptors point at /dev/null, so that a socket opened later
    // never lands on 0-2 and a stray printf never writes into it.
    int devNull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++) {
        // If /dev/null cannot be opened or duplicated, the descriptor is closed instead, so the
        // old terminal is let go in either case.
        if (devNull < 0 || dup2(devNull, fd) < 0) {
            close(fd);
        }
    }
    // If descriptor 0 was already closed, open may return 0 itself; it is then one of the standard
    // descriptors and has to stay open. With a result of 5, the copies on 0 to 2 suffice and 5 is
    // closed.
    if (devNull > 2) {
        close(devNull);
    }
}

// Works as a toggle: the first call installs the handlers and the next one puts back the saved
// actions for the five crash signals. SIGQUIT, SIGUSR1 and SIGCHLD are not saved, so the second
// call leaves them as they are.
bool setupExceptionHandlers() {
    static const int SAVED[] = {SIGFPE, SIGILL, SIGBUS, SIGSEGV, SIGABRT};
    // Entry i belongs to the signal at SAVED[i], so both arrays and the loop bounds must change
    // together.
    static struct sigaction savedActions[5];
    static bool installed = false;

    if (installed) {
        installed = false;
        for (size_t i = 0; i < 5; i++) {
            if (sigaction(SAVED[i], &savedActions[i], nullptr) != 0) {
                LogWarn(Loggers::General, "Failed to install default signal handlers.\n");
            }
        }
        return true;
    }
    installed = true;
    struct sigaction action{};
    action.sa_handler = handleCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    bool ok = true;
    for (size_t i = 0; i < 5; i++) {
        // The &= evaluates its right side even when ok is already false, so one failure does not
        // keep the remaining handlers from being installed.
        ok &= sigaction(SAVED[i], &action, &savedActions[i]) == 0;
    }
    ok &= sigaction(SIGQUIT, &action, nullptr) == 0;
    ok &= sigaction(SIGUSR1, &action, nullptr) == 0;

    struct sigaction child{};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    // Children that exit leave no zombies, so nobody has to reap them. The price is that waiting
    // for a child cannot collect its exit status and ends with ECHILD.
    child.sa_flags = SA_NOCLDWAIT;
    ok &= sigaction(SIGCHLD, &child, nullptr) == 0;
    if (!ok) {
        LogWarn(Loggers::General, "Failed to install our signal handler.\n");
    }
    return ok;
}

void ShutdownVyrdCallback(bool restart) {
    LogInfo(Loggers::General, "Shutting down main loop.\n");
    // Stored before the loop flag, so whoever sees the loop flag at 0 also sees the right restart
    // choice.
    restartVyrd = restart;
    runMainVyrdLoop = 0;
}

// Builds the command line for the next process. In the foreground with levels "info" and a
// scheduled playlist Show at position 3, it gives the program path, then -f --log-level info -r -p
// Show -P 2. parseArguments turns the last two into resumePlaylist and resumePosition.
std::vector<std::string> RestartArguments(const std::string& logLevels) {
    std::string program = getVyrdDir() + "/src/vyrd";
    std::vector<std::string> args = {program, getSettingInt("daemonize") ? "-d" : "-f", "--log-level",
                                     logLevels, "-r"};
    Player& player = Player::INSTANCE;
    // A playlist that was not started by the schedule is not passed on, so the new process gets
    // neither -p nor -P for it.
    if (player.GetStatus() == 1 && player.WasScheduled()) {
        args.insert(args.end(), {"-p", player.GetPlaylistName(), "-P", std::to_string(player.GetPosition() - 1)});
    }
    return args;
}

// Returns 1 if the media directory cannot be used and 0 after an ordinary stop. After a successful
// restart it does not return at all.
int VyrdMain(int argc, char** argv) {
    setupExceptionHandlers();
    StopSignals::Install();
    // Standard output belongs to --help and -V until the command line has
    // chosen where the log goes.
    LogToStandardErrorUntilLogFileIsSet();

    VyrLogger::Init();
    LoadSettings(argv[0]);
    VyrLogger::Init();

    curl_global_init(CURL_GLOBAL_ALL);
    MagickLib::InitializeMagickEx(nullptr, 1, nullptr);
    Magick::InitializeMagick(nullptr);

    // Runs after LoadSettings so that the command line wins over the settings file.
    parseArguments(argc, argv);
    // Checked after the options, so --help and -V still work without a media directory.
    if (!mediaDirectoryUsable()) {
        return 1;
    }

    std::string restartMarker = getVyrMediaDir() + "/tmp/vyrd_restarted";
    // Only the presence of the marker counts. It is removed at once so that it affects a single
    // start, and it has the same effect as the -r option.
    if (FileExists(restartMarker)) {
        unlink(restartMarker.c_str());
        setSetting("restarted", "1");
    }
    if (getSetting("restartFlag") == "2") {
        setSetting("restartFlag", "0", true);
    }
    if (loggingToFile()) {
        logVersionInfo();
    }
    // The reload callback captures this string by value, so it owns the path it passes to
    // LoadSettings.
    std::string programPath = argv[0];
    FileMonitor::INSTANCE.AddFile(
        "VYRD:Settings", getVyrMediaDir() + "/settings",
        [programPath]() {
            LogInfo(Loggers::Setting, "Settings file changed, reloading settings\n");
            LoadSettings(programPath.c_str());
        },
        true);

    // Decided after the options are parsed, since -f and -d both change this setting.
    if (getSettingInt("daemonize")) {
        CreateDaemon();
    }
    // Work queued from other threads runs on this one from now on.
    MarkMainThread();

    // InitGPIO gets a plain pointer while ownership stays here, so the provider has to live until
    // GPIOManager has been cleaned up.
    auto pinProvider = std::make_unique<BBBPinProvider>();
    PinCapabilities::InitGPIO("VYRD", pinProvider.get());

    srand((unsigned)time(nullptr));
    CommandManager::INSTANCE.Init();
    registerDaemonCommands();

    if (!getSetting("MQTTHost").empty()) {
        LogInfo(Loggers::General, "Creating MQTT\n");
        mqtt = new MosquittoClient(getSetting("MQTTHost"), getSettingInt("MQTTPort"), getSetting("MQTTPrefix"));
        // A client whose Init fails is not registered for events but stays allocated, and the
        // daemon runs on without it. Teardown deletes it in either case.
        if (mqtt->Init(getSetting("MQTTUsername"), getSetting("MQTTPassword"), getSetting("MQTTCaFile"))) {
            Events::AddEventHandler(mqtt);
        } else {
            LogWarn(Loggers::Control, "MQTT Init failed. Starting without MQTT. -- Maybe MQTT host doesn't resolve\n");
        }
    }
    // Registered whether or not an MQTT host is set, as the callbacks belong to the event system
    // and not to the client.
    Events::AddCallback("/system/vyrd/#", vyrdTopicCallback);
    Events::AddCallback("/system/shutdown", systemTopicCallback);
    Events::AddCallback("/system/restart", systemTopicCallback);

    WarningHolder::StartNotifyThread();

    LogInfo(Loggers::General, "Creating Scheduler, Playlist, and Sequence\n");
    scheduler = new Scheduler();
    // Created before the remote follower, which is handed a reference to it.
    sequence = new Sequence(DaemonSequenceEnvironment());
    LogInfo(Loggers::General, "Creation of Scheduler, Playlist, and Sequence Complete\n");

    if (!MultiSync::INSTANCE.Init()) {
        LogErr(Loggers::General, "The multi-system sync could not start; exiting\n");
        exit(1);
    }

    // Both stay null outside remote mode, and resetting a null unique_ptr during teardown does
    // nothing.
    std::unique_ptr<RemoteFollower> remoteFollower;
    std::unique_ptr<RemoteMediaFollower> remoteMediaFollower;
    if (getVyrmode() == REMOTE_MODE) {
        remoteFollower = std::make_unique<RemoteFollower>(MultiSync::INSTANCE, *sequence);
        remoteMediaFollower = std::make_unique<RemoteMediaFollower>(MultiSync::INSTANCE);
    }

    loadSensors();

    Player::INSTANCE.Init();
    PluginManager::INSTANCE.init();
    InitMediaOutput();
    PixelOverlayManager::INSTANCE.setUnderlayProbe(SomethingDrawsUnderOverlays);
    PixelOverlayManager::INSTANCE.Initialize();
    PingManager::INSTANCE.Initialize();
    OutputMonitor::INSTANCE.setServices(DaemonOutputPortServices());
    InitializeChannelOutputs();
    PluginManager::INSTANCE.loadUserPlugins();
    InitEffects();
    ChannelTester::INSTANCE.RegisterCommands();

    // Written once the subsystems are up; RemoveRuntimeInfoFile takes it away again during
    // teardown.
    WriteRuntimeInfoFile(MultiSync::INSTANCE.GetSystems(true, false));

    // Blocks for the working life of the daemon; everything after it is teardown.
    MainLoop();

    // Comes first because the preset needs the command manager, which is cleaned up further down.
    CommandManager::INSTANCE.TriggerPreset("VYRD_STOPPED");
    Events::PrepareForShutdown();
    CleanupMediaOutput();
    CloseEffects();
    CloseChannelOutputs();
    PingManager::INSTANCE.Cleanup();
    OutputMonitor::INSTANCE.Cleanup();
    CommandManager::INSTANCE.Cleanup();
    // Has to go before the sequence is deleted, because the follower was built on a reference to
    // it.
    remoteFollower.reset();
    MultiSync::INSTANCE.ShutdownSync();
    PluginManager::INSTANCE.Cleanup();
    GPIOManager::INSTANCE.Cleanup();

    // What a restart resumes is read before the player lets go of its
    // playlist, which must happen while the sequence engine still exists.
    std::vector<std::string> restartArgs = RestartArguments(GetLogLevelString());
    Player::INSTANCE.Cleanup();

    // The output thread reads the engine; a blank sent by the cleanup above
    // may have started it again.
    StopChannelOutputThread();
    // Their shared blocks go with them, now that nothing draws any more.
    PixelOverlayManager::INSTANCE.Cleanup();
    // The crash handler reads these; they must never point at freed memory.
    delete std::exchange(scheduler, nullptr);
    // std::exchange sets the global to null before the destructor starts, so a crash inside the
    // destructor finds null and not a half-destroyed object.
    delete std::exchange(sequence, nullptr);

    runMainVyrdLoop = -1;

    Sensors::INSTANCE.Close();
    WarningHolder::StopNotifyThread();
    if (mqtt) {
        Events::RemoveEventHandler(mqtt);
        delete std::exchange(mqtt, nullptr);
    }
    pinProvider.reset();

    MagickLib::DestroyMagick();
    // Its request must not be in libcurl while libcurl is cleaned up.
    StopStatsPublishing();
    // The wrapper is cleaned up before libcurl's global state, which handles still in use would
    // need.
    CurlManager::INSTANCE.Cleanup();
    curl_global_cleanup();

    CloseCommand();
    if (restartVyrd) {
        LogInfo(Loggers::General, "Performing Restart.\n");
    }
    RemoveRuntimeInfoFile();
    // Let go of the log file before its descriptor is closed, so no later
    // line lands in whatever file reuses that descriptor.
    SetLogFile("", getSettingInt("daemonize") == 0);
    // Done ahead of the restart because execv passes on open descriptors unless they are marked
    // close-on-exec.
    CloseOpenFiles();
    WarningHolder::ClearWarningsFile();

    // Kept for last because execv runs no destructors or exit handlers; any cleanup that matters
    // must be finished by now.
    if (restartVyrd) {
        execRestart(restartArgs);
    }
    return 0;
}
