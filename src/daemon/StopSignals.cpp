/*
 * Carries a stop request out of signal context through a non-blocking pipe: the handler writes one
 * byte, and serve reads it on the main loop and asks for the shut-down. Install must run before
 * AddCallback, which adds nothing without a pipe. An end of -1 means closed or not yet opened.
 */
#include "daemon/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.h"
#include "base/shutdown.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// Both read in signal context: lock-free atomics only.
std::atomic<int> signalsReceived{0};
std::atomic<int> writeEnd{-1};
int readEnd = -1;

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

void onStopSignal(int signum) {
    // fetch_add returns the old count, so the first signal sees 0 and goes on. SIGTERM followed by
    // SIGINT counts as two.
    if (signalsReceived.fetch_add(1) > 0) {
        static const char text[] = "vyrd: stop signal during the shut-down; ending at once\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
        _exit(1);
    }
    // write may change errno, which the interrupted code could be about to read.
    int savedErrno = errno;
    int fd = writeEnd.load();
    if (fd >= 0) {
        unsigned char number = static_cast<unsigned char>(signum);
        [[maybe_unused]] ssize_t ignored = write(fd, &number, 1);
    }
    errno = savedErrno;
}

bool serve(int fd) {
    unsigned char numbers[16];
    ssize_t n = read(fd, numbers, sizeof(numbers));
    if (n <= 0) {
        return false;
    }
    LogInfo(Loggers::General, "Stopping on %s; a second stop signal ends the process at once\n",
            numbers[0] == SIGINT ? "SIGINT" : "SIGTERM");
    ShutdownVyrd(false);
    return false;
}

} // namespace

namespace StopSignals {

bool Install() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        LogWarn(Loggers::General, "SIGTERM and SIGINT will end vyrd without shutting down in order: no pipe: %s\n",
                strerror(errno));
        return false;
    }
    // Stored before the handlers are installed, so that even an immediate signal finds the pipe.
    readEnd = ends[0];
    writeEnd = ends[1];
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signum : STOP_SIGNALS) {
        sigaddset(&action.sa_mask, signum);
    }
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signum : STOP_SIGNALS) {
        // The &= does not short-circuit: SIGINT is still tried when SIGTERM fails.
        ok &= sigaction(signum, &action, nullptr) == 0;
    }
    if (!ok) {
        LogWarn(Loggers::General, "SIGTERM or SIGINT will end vyrd without shutting down in order: %s\n",
                strerror(errno));
    }
    return ok;
}

void AddCallback(std::map<int, std::function<bool(int)>>& callbacks) {
    if (readEnd >= 0) {
        callbacks[readEnd] = serve;
    }
}

void Close() {
    // Swapped out before closing, so a later signal cannot write to a reused descriptor number.
    int fd = writeEnd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    if (readEnd >= 0) {
        close(readEnd);
        readEnd = -1;
    }
}

} // namespace StopSignals
