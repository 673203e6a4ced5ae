#pragma once

#include <functional>

// The daemon's main loop registers how a shutdown or restart request ends
// it; anyone (HTTP workers, commands, event callbacks) may ask.
void RegisterShutdownHandler(std::function<void(bool restart)> handler);
// Returns false when no handler is registered (nothing to stop yet).
bool ShutdownVyrd(bool restart);
