#pragma once

#include <json/json.h>

#include <string>
#include <vector>

// One command to run: its name and argument texts, as JSON objects carry it
// ({"command": name, "args": [...]}) in presets, playlists, GPIO actions and
// socket messages.
struct CommandCall {
    std::string command;
    std::vector<std::string> args;
};

// Reads `json` into `call`. Arguments may be texts, numbers or booleans
// (passed on as their text); an absent "args" means none. On a wrong shape
// returns false with `error` saying what is wrong.
bool ParseCommandCall(const Json::Value& json, CommandCall& call, std::string& error);
