/*
 * Moves each socket between two states: watched by the main loop, or paused and read when a shared
 * timer expires. A watched socket that delivers datagrams without forcing output is taken off the
 * main loop and the timer is armed. At expiry each paused socket is drained, and either stays
 * paused for another round or is watched again. The main loop's callbacks capture `this`, so they
 * must be removed before the object goes away while the loop still runs.
 */
#include "bridge/BridgeReceivePacer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "EPollManager.h"
#include "base/log.h"

BridgeReceivePacer::~BridgeReceivePacer() {
    // The main loop is gone by now; only the descriptor is left to release.
    if (timerFd >= 0) {
        ::close(timerFd);
    }
}

bool BridgeReceivePacer::watch(int fd, Drain drain) {
    if (!openTimer()) {
        return false;
    }
    sockets.push_back({fd, std::move(drain), false});
    EPollManager::INSTANCE.addFileDescriptor(fd, [this](int ready) { return readable(ready); });
    return true;
}

void BridgeReceivePacer::forget(int fd) {
    Socket* socket = find(fd);
    if (!socket) {
        return;
    }
    // A paused socket has already been taken off the main loop.
    if (!socket->paused) {
        EPollManager::INSTANCE.removeFileDescriptor(fd);
    }
    sockets.erase(sockets.begin() + (socket - sockets.data()));
}

void BridgeReceivePacer::close() {
    while (!sockets.empty()) {
        forget(sockets.back().fd);
    }
    if (timerFd >= 0) {
        EPollManager::INSTANCE.removeFileDescriptor(timerFd);
        ::close(timerFd);
        timerFd = -1;
        armed = false;
    }
}

bool BridgeReceivePacer::readable(int fd) {
    Socket* socket = find(fd);
    if (!socket) {
        return false;
    }
    // Draining only hands data on; it never changes the list of sockets.
    Drained drained = socket->drain(fd);
    if (drained.datagrams > 0 && !drained.forceOutput) {
        EPollManager::INSTANCE.removeFileDescriptor(fd);
        socket->paused = true;
        arm();
    }
    return drained.forceOutput;
}

// Reading the timer clears its expiry, without which the descriptor would stay readable. `armed`
// is cleared before the loop so that the first socket that still delivers can start the next
// pause; further ones share it.
bool BridgeReceivePacer::timerExpired() {
    uint64_t expirations = 0;
    if (read(timerFd, &expirations, sizeof(expirations)) < 0 && errno != EAGAIN) {
        LogWarn(Loggers::E131Bridge, "Reading the receive pause timer failed: %s\n", strerror(errno));
    }
    armed = false;
    bool force = false;
    for (Socket& socket : sockets) {
        if (!socket.paused) {
            continue;
        }
        Drained drained = socket.drain(socket.fd);
        force |= drained.forceOutput;
        if (drained.datagrams > 0 && !drained.forceOutput) {
            arm();
        } else {
            socket.paused = false;
            EPollManager::INSTANCE.addFileDescriptor(socket.fd, [this](int ready) { return readable(ready); });
        }
    }
    return force;
}

bool BridgeReceivePacer::openTimer() {
    if (timerFd >= 0) {
        return true;
    }
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) {
        LogErr(Loggers::E131Bridge, "Cannot create the receive pause timer: %s\n", strerror(errno));
        return false;
    }
    EPollManager::INSTANCE.addFileDescriptor(timerFd, [this](int) { return timerExpired(); });
    return true;
}

// One timer serves all sockets: if one socket begins a pause of 1000 us and another delivers 300
// us later, the second is read after the remaining 700 us.
void BridgeReceivePacer::arm() {
    if (armed) {
        return;  // a pause under way is not made longer
    }
    armed = true;
    itimerspec when{};
    // 1500000 us becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
    // The interval is left zero, so the timer fires once per arming.
    when.it_value.tv_sec = pauseUs / 1000000;
    when.it_value.tv_nsec = long(pauseUs % 1000000) * 1000;
    timerfd_settime(timerFd, 0, &when, nullptr);
}

BridgeReceivePacer::Socket* BridgeReceivePacer::find(int fd) {
    auto it = std::find_if(sockets.begin(), sockets.end(), [fd](const Socket& s) { return s.fd == fd; });
    return it == sockets.end() ? nullptr : &*it;
}
