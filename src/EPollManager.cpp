/*
 * Keeps the kernel's epoll set and the callback map in step by changing the map only after the
 * kernel has accepted the change. A wait looks up each ready descriptor's callback, runs it and
 * folds the results of the batch into one code.
 */
#include "EPollManager.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

EPollManager EPollManager::INSTANCE;

EPollManager::EPollManager() : epollFd(epoll_create1(EPOLL_CLOEXEC)) {}

EPollManager::~EPollManager() {
    shutdown();
}

void EPollManager::addFileDescriptor(int fd, Callback callback) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        LogWarn(Loggers::General, "Failed to add descripto: %d  %s\n", fd, strerror(errno));
        return;
    }
    // Reached only when the kernel accepts fd: adding one that is still watched fails with EEXIST
    // and leaves its first callback in place.
    callbacks[fd] = std::make_shared<const Callback>(std::move(callback));
}

void EPollManager::removeFileDescriptor(int fd) {
    // Remove a descriptor before closing it; on a closed one this call fails and the callback
    // stays in the map.
    if (epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
        LogWarn(Loggers::General, "Failed to remove descripto: %d  %s\n", fd, strerror(errno));
        return;
    }
    callbacks.erase(fd);
}

int EPollManager::waitForEvents(int timeoutMs) {
    epoll_event events[MAX_EVENTS];
    int count = epoll_wait(epollFd, events, MAX_EVENTS, timeoutMs);
    if (count < 0) {
        return errno == EINTR ? WAIT_INTERRUPTED : WAIT_FAILED;
    }
    if (count == 0) {
        return WAIT_TIMED_OUT;
    }
    bool forceOutput = false;
    for (int i = 0; i < count; i++) {
        int fd = events[i].data.fd;
        auto it = callbacks.find(fd);
        if (it == callbacks.end()) {
            // An earlier callback of this batch removed it.
            continue;
        }
        // Our own reference keeps the callback alive while it runs, even
        // when it removes its own descriptor.
        std::shared_ptr<const Callback> callback = it->second;
        // |= does not short-circuit, so later callbacks still run after one has returned true.
        forceOutput |= (*callback)(fd);
    }
    return forceOutput ? WAIT_FORCE_OUTPUT : WAIT_SERVED;
}

void EPollManager::shutdown() {
    if (epollFd < 0) {
        return;
    }
    close(epollFd);
    epollFd = -1;
    callbacks.clear();
}
