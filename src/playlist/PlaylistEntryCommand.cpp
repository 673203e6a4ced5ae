/*
 * Hands the entry's whole configuration to the command manager and ends the entry once the
 * command's result is done. StartPlaying keeps the result in m_result and Process asks it on later
 * ticks; a start that is refused or fails at once finishes the entry there and returns 0. The
 * registration object ties the class to the type name "command".
 */
#include "playlist/PlaylistEntryCommand.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("command", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryCommand>(playlist, parent);
});

// A member of the call as one log line, whatever JSON it holds.
std::string textForLog(const Json::Value& value) {
    // A string is logged without JSON quotes; lists and objects must go through the writer,
    // because asString throws on them.
    return escapeForLog(value.isString() ? value.asString() : SaveJsonToString(value));
}

std::string commandNameForLog(const Json::Value& call) {
    // JsonCpp does not allow a lookup by name on an array or a string, so a call that is no object
    // gives an empty name.
    return call.isObject() ? textForLog(call["command"]) : "";
}

} // namespace

PlaylistEntryCommand::PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryCommand::PlaylistEntryCommand()\n");
    m_type = "command";
}

PlaylistEntryCommand::~PlaylistEntryCommand() = default;

int PlaylistEntryCommand::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryCommand::Init()\n");
    m_command = config;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryCommand::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryCommand::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_result = CommandManager::INSTANCE.run(m_command);
    // Only a failure known at once is reported here. An error that arrives later ends the entry
    // through Process, which asks isDone alone.
    if (m_result->isDone() && m_result->isError()) {
        LogWarn(Loggers::Playlist, "Command entry: \"%s\" failed (%s); going on\n",
                commandNameForLog(m_command).c_str(), escapeForLog(m_result->get()).c_str());
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryCommand::Process() {
    LogDebug(Loggers::Playlist, "Process()\n");
    // m_result is null until the first run, so an earlier tick goes straight to the base.
    if (m_result && m_result->isDone()) {
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryCommand::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryCommand::Stop()\n");
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryCommand::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Command: %s\n", commandNameForLog(m_command).c_str());
    const Json::Value& call = m_command;  // reading a member must not add it
    if (!call.isObject() || !call["args"].isArray()) {
        return;
    }
    for (const Json::Value& arg : call["args"]) {
        LogDebug(Loggers::Playlist, "  \"%s\"\n", textForLog(arg).c_str());
    }
}

Json::Value PlaylistEntryCommand::GetConfig() {
    return m_command;
}
