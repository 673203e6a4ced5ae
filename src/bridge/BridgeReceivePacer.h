#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Serves the bridge's data sockets in batches. A burst of universes arrives
// a few datagrams at a time, and waking the main loop for each handful costs
// more than reading them. So once a socket has delivered, the main loop
// stops watching it for a short pause and then reads everything that came
// meanwhile in full batches, pause after pause, until a read finds nothing;
// then the socket is watched again. A sync or push datagram ends a frame's
// burst, so after one the socket is watched again at once. An idle socket
// is read at once, and no datagram waits longer than one pause. Main thread
// only.
class BridgeReceivePacer {
public:
    struct Drained {
        bool forceOutput = false;
        size_t datagrams = 0;
    };
    // Reads everything waiting on the descriptor.
    using Drain = std::function<Drained(int fd)>;

    explicit BridgeReceivePacer(uint32_t pauseUs) : pauseUs(pauseUs) {}
    ~BridgeReceivePacer();
    BridgeReceivePacer(const BridgeReceivePacer&) = delete;
    BridgeReceivePacer& operator=(const BridgeReceivePacer&) = delete;

    // Serves `fd` with `drain` from the main loop. False when neither the
    // main loop nor the pause timer can watch it.
    bool watch(int fd, Drain drain);
    // Stops serving `fd`, watched or paused; before it is closed.
    void forget(int fd);
    // Forgets every descriptor and closes the pause timer.
    void close();

private:
    struct Socket {
        int fd;
        Drain drain;
        bool paused;
    };

    bool readable(int fd);
    bool timerExpired();
    bool openTimer();
    void arm();
    Socket* find(int fd);

    const uint32_t pauseUs;
    std::vector<Socket> sockets;
    int timerFd = -1;
    bool armed = false;
};
