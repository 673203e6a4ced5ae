#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

enum class NetEventType {
    NEW_LINK,  // an interface appeared or went up or down
    DEL_LINK,  // an interface disappeared
    NEW_ADDR,  // an IPv4 address was added to an interface
    DEL_ADDR,  // an IPv4 address was removed from an interface
};

// Tells listeners when network interfaces come and go, go up or down, or
// change their IPv4 addresses, from the kernel's routing notifications read
// in the main loop.
class NetworkMonitor {
public:
    // `up` is 1 for an interface that is up with a carrier, and for an added
    // address; 0 otherwise.
    using Callback = std::function<void(NetEventType type, int up, const std::string& interface)>;

    static NetworkMonitor INSTANCE;

    NetworkMonitor() = default;
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Opens the notification socket (once) and adds it to the main loop's
    // map. Without it the daemon runs on, unaware of network changes.
    void Init(std::map<int, std::function<bool(int)>>& callbacks);

    // Listeners are called on the main thread. Returns a handle for
    // removeCallback.
    int registerCallback(Callback callback);
    void removeCallback(int handle);

private:
    void readMessages();
    void handleLink(int type, const struct nlmsghdr* message);
    void handleAddress(int type, const struct nlmsghdr* message);
    void notify(NetEventType type, int up, const std::string& interface);

    int fd = -1;  // main thread only
    // Interface index -> last reported up state, so that listeners hear of
    // changes and not of every attribute update.
    std::map<int, int> linkUp;

    std::mutex lock;  // the listeners
    std::map<int, Callback> listeners;
    int nextHandle = 1;
};
