#pragma once

#include <string>

// The local command socket: a datagram socket in the private runtime folder
// (mode 0600), so only this user's programs reach it. Each datagram is one
// command, either JSON ({"command": name, "args": [...]}) or the text
// "Name,arg1,arg2"; the result text goes back to the sender's own socket
// address when it bound one. Everything here runs on the main thread.

// Creates the socket (replacing a stale one) and returns its descriptor for
// the main loop, or -1.
int Command_Initialize();
// Runs every command waiting on the socket; called when it is readable.
void CommandProc();
// Closes the socket and removes it from the file system.
void CloseCommand();
// Where clients send to: <runtime dir>/command.sock; empty when there is no
// private runtime folder.
std::string GetCommandSocketPath();
