/*
 * Launches a script as a child process and follows a blocking one by polling. StartPlaying keeps
 * the process id if the entry blocks, Process checks without waiting whether that child still
 * runs, and Stop signals its process group. A non-zero m_child therefore marks an end that is
 * still to be handled, and Process resets it to 0 so that the end is handled once.
 */
#include "playlist/PlaylistEntryScript.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("script", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryScript>(playlist, parent);
});

} // namespace

PlaylistEntryScript::PlaylistEntryScript(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryScript::PlaylistEntryScript()\n");
    m_type = "script";
}

PlaylistEntryScript::~PlaylistEntryScript() = default;

int PlaylistEntryScript::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryScript::Init()\n");
    if (!config.isObject() || !config.isMember("scriptName")) {
        LogErr(Loggers::Playlist, "Missing scriptName entry\n");
        return 0;
    }
    try {
        m_scriptName = jsonString(config, "scriptName", "");
        m_scriptArgs = jsonString(config, "scriptArgs", "");
        // Arguments and blocking are optional; with neither given, the script gets an empty
        // argument text and is not waited for.
        m_blocking = jsonBool(config, "blocking", false);
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Script entry: %s\n", e.what());
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryScript::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryScript::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // Taken before the launch, so the elapsed time includes the time spent starting the script.
    m_startTime = GetTime();
    PlaylistEntryBase::StartPlaying();
    // A script that cannot start (logged by RunScript) finishes a blocking
    // entry on its first tick.
    const pid_t child = RunScript(m_scriptName, m_scriptArgs);
    if (m_blocking) {
        m_child = child;
        return 1;
    }
    m_child = 0;
    FinishPlay();
    return 0;
}

bool PlaylistEntryScript::isChildRunning() {
    // Besides covering a failed start, this keeps special values away from waitpid: 0 or a
    // negative id would make it wait for a process group or for any child.
    if (m_child <= 0) {
        return false;
    }
    // The daemon lets the kernel reap its children, so an ended script may
    // be gone altogether (an error here) rather than reported.
    int status = 0;
    // WNOHANG makes the call return at once: 0 while the script runs, its id when it has just been
    // reaped, and -1 when it is already gone. The last two both count as ended.
    return waitpid(m_child, &status, WNOHANG) == 0;
}

int PlaylistEntryScript::Process() {
    // The test for 0 comes first, so an entry without a recorded child is not finished again on
    // later ticks.
    if (m_child != 0 && !isChildRunning()) {
        m_child = 0;
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryScript::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryScript::Stop()\n");
    // While the script has not been reaped its id still names its group.
    if (m_child != 0 && isChildRunning() && kill(-m_child, SIGTERM) != 0) {
        // Reached only when kill itself fails; having no script, or one that has already ended, is
        // not an error. The negative id addresses the whole process group.
        LogErr(Loggers::Playlist, "Cannot stop script %s (process group %d): %s\n",
               escapeForLog(m_scriptName).c_str(), int(m_child), strerror(errno));
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryScript::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Script Filename: %s\n", escapeForLog(m_scriptName).c_str());
    LogDebug(Loggers::Playlist, "Blocking       : %d\n", m_blocking ? 1 : 0);
}

void PlaylistEntryScript::AddStatus(Json::Value& result) const {
    result["scriptFilename"] = m_scriptName;
    result["blocking"] = m_blocking;
    // GetTime counts microseconds, so 2500000 gives 2 whole seconds here and 2500 in GetElapsedMS.
    result["secondsElapsed"] = Json::UInt64((GetTime() - m_startTime) / 1000000);
}

Json::Value PlaylistEntryScript::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    AddStatus(result);
    return result;
}

Json::Value PlaylistEntryScript::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    AddStatus(result);
    return result;
}

uint64_t PlaylistEntryScript::GetElapsedMS() {
    return (GetTime() - m_startTime) / 1000;
}
