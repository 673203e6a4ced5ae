#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

// The daemon's registry of readable descriptors: one epoll instance and, for
// each watched descriptor, the callback that serves it. A callback returns true
// when a sync or push packet arrived and an output frame must be sent at once.
//
// Every call comes from the main thread: the main loop's wait, and the set-up,
// reload and shut-down code of the components, which also runs inside
// callbacks. So there is no lock; a callback may add or remove descriptors,
// its own included, while a batch is being served.
class EPollManager {
public:
    using Callback = std::function<bool(int fd)>;

    // What waitForEvents returns.
    static constexpr int WAIT_TIMED_OUT = 0;
    static constexpr int WAIT_SERVED = 1;
    static constexpr int WAIT_FORCE_OUTPUT = 2;
    static constexpr int WAIT_INTERRUPTED = 3;
    static constexpr int WAIT_FAILED = 4;  // errno is left for the caller

    static EPollManager INSTANCE;

    // A failure to create the epoll instance is not logged here (this runs
    // during static initialisation); every later call then fails and logs.
    EPollManager();
    ~EPollManager();
    EPollManager(const EPollManager&) = delete;
    EPollManager& operator=(const EPollManager&) = delete;

    // Watches `fd` for readable data. On success `callback` replaces any
    // callback stored for fd; when the kernel refuses fd a warning is logged
    // and nothing is stored.
    void addFileDescriptor(int fd, Callback callback);
    // Stops watching `fd` and forgets its callback; a refusal is logged and
    // the callback kept.
    void removeFileDescriptor(int fd);
    // One wait of at most `timeoutMs`, serving up to 40 ready descriptors.
    int waitForEvents(int timeoutMs);
    // Closes the epoll instance and forgets every callback; later adds,
    // removes and waits fail.
    void shutdown();

    size_t callbackCount() const { return callbacks.size(); }

private:
    static constexpr int MAX_EVENTS = 40;

    int epollFd = -1;
    // Shared so that a callback being run stays alive when it (or another
    // callback of the same batch) removes or replaces its map entry.
    std::map<int, std::shared_ptr<const Callback>> callbacks;
};
