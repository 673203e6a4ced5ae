#pragma once

#include <functional>
#include <map>

// SIGTERM and SIGINT (a service manager's stop, Ctrl-C) ask for the same
// orderly shut-down as the "Stop VYRD" command. The handler only writes the
// signal's number to a pipe that the main loop watches, so the shut-down
// itself runs on the main thread. A second signal ends the process at once
// with status 1, for a shut-down that hangs.
namespace StopSignals {

// Installs the handlers; false, with a warning logged, when they could not
// be, and the signals then keep their default action.
bool Install();
// Adds the pipe to the main loop's descriptor callbacks; its callback asks
// for the shut-down through ShutdownVyrd.
void AddCallback(std::map<int, std::function<bool(int)>>& callbacks);
// After the main loop: the pipe is closed, a first signal from now on only
// counts, a second one still ends the process.
void Close();

} // namespace StopSignals
