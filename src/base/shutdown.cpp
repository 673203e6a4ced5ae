/*
 * Holds one process-wide handler; registering again replaces it. Requests may come from several
 * threads.
 */
#include "base/shutdown.h"

#include <mutex>

#include "base/log.h"

namespace {
std::mutex lock;
std::function<void(bool)> handler;
} // namespace

void RegisterShutdownHandler(std::function<void(bool restart)> h) {
    std::lock_guard<std::mutex> guard(lock);
    handler = std::move(h);
}

bool ShutdownVyrd(bool restart) {
    std::function<void(bool)> h;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Copied so the call below runs unlocked; a handler that registers or requests again would
        // otherwise deadlock.
        h = handler;
    }
    if (!h) {
        LogWarn(Loggers::General, "%s requested before the daemon is running; ignored\n",
                restart ? "Restart" : "Shutdown");
        return false;
    }
    h(restart);
    return true;
}
