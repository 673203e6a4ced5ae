#pragma once

#include <memory>

#include "commands/Commands.h"
#include "playlist/PlaylistEntryBase.h"

// Runs one of the daemon's commands: the entry's whole JSON object is the
// command call ({"command": name, "args": [...]}) the command manager takes.
// The entry plays until the command's result is done, asked once a tick, so
// a command whose work goes on (a transfer) holds the playlist until it
// ends; a command done at once plays for one tick.
class PlaylistEntryCommand : public PlaylistEntryBase {
public:
    PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryCommand() override;

    int Init(const Json::Value& config) override;
    // 0 when the start is refused or the command fails at once; the entry
    // is then finished.
    int StartPlaying() override;
    int Process() override;
    // Finishes the entry; the command itself goes on.
    int Stop() override;
    void Dump() override;
    // The command call exactly as Init was given it.
    Json::Value GetConfig() override;

private:
    // Written only by Init, before the entry is handed to readers.
    Json::Value m_command;
    // The last run's; only the thread that drives the playlist touches it.
    std::unique_ptr<Command::Result> m_result;
};
