/*
 * Turns the kernel's routing notices into calls to registered listeners. Init opens one netlink
 * socket, records the present state of the links and puts a handler into the main loop's map; when
 * the socket is readable, the handler takes each datagram apart and passes its messages on by
 * type. Link messages are compared with the remembered state, address messages are not, and both
 * end in notify, which calls the listeners. The socket and the link states have no lock because
 * the main thread alone uses them; the listener map has one, so registering works from other
 * threads too.
 */
#include "sync/NetworkMonitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"

NetworkMonitor NetworkMonitor::INSTANCE;

namespace {

// Reads per wake-up; a burst of changes larger than this is read on the
// next pass of the main loop.
constexpr int MAX_READS = 32;

int upState(unsigned flags) {
    // Both flags are needed: an interface that is switched on but has no carrier has IFF_UP
    // without IFF_RUNNING and counts as 0.
    return (flags & IFF_UP) && (flags & IFF_RUNNING) ? 1 : 0;
}

// The text of a string attribute, bounded by the attribute's own length.
std::string attributeText(const rtattr* attribute) {
    const char* text = static_cast<const char*>(RTA_DATA(attribute));
    // strnlen stops at the terminator or at the end of the payload, whichever comes first, so a
    // text without a terminator is not read past its attribute.
    return std::string(text, strnlen(text, RTA_PAYLOAD(attribute)));
}

} // namespace

NetworkMonitor::~NetworkMonitor() {
    if (fd >= 0) {
        close(fd);
    }
}

void NetworkMonitor::Init(std::map<int, std::function<bool(int)>>& callbacks) {
    // A second call keeps the open socket and the known link states and just enters the handler
    // into the given map again. After a failure fd is -1, so a later call tries afresh.
    if (fd < 0) {
        // Non-blocking is essential: readMessages reads until nothing is left, and a blocking
        // socket would stall the main loop there.
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            LogWarn(Loggers::General, "Cannot watch the network for changes (netlink: %s); restart the daemon "
                    "after changing interfaces or addresses\n", strerror(errno));
            return;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        // Binding comes before the snapshot below, so a change that happens between the two waits
        // in the socket's queue instead of being lost.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            LogWarn(Loggers::General, "Cannot watch the network for changes (netlink bind: %s); restart the "
                    "daemon after changing interfaces or addresses\n", strerror(errno));
            close(fd);
            fd = -1;
            return;
        }
        // Start from the present state, so that only changes are reported.
        ifaddrs* raw = nullptr;
        if (getifaddrs(&raw) == 0) {
            std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
            for (ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
                // getifaddrs lists an interface once per address; the AF_PACKET entry stands for
                // the link itself. If the list cannot be read, linkUp stays empty and the first
                // message about each link is reported as a change.
                if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
                    linkUp[if_nametoindex(ifa->ifa_name)] = upState(ifa->ifa_flags);
                }
            }
        }
    }
    callbacks[fd] = [this](int) {
        readMessages();
        return false;  // a network change never needs an output frame at once
    };
}

int NetworkMonitor::registerCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(lock);
    // Handles count up from 1 and a removed one is not given out again, so a stale handle cannot
    // remove somebody else's listener.
    int handle = nextHandle++;
    listeners[handle] = std::move(callback);
    return handle;
}

void NetworkMonitor::removeCallback(int handle) {
    std::lock_guard<std::mutex> guard(lock);
    listeners.erase(handle);
}

void NetworkMonitor::readMessages() {
    // The buffer is read through nlmsghdr pointers below, hence the alignment.
    alignas(nlmsghdr) uint8_t buffer[16384];
    for (int i = 0; i < MAX_READS; i++) {
        sockaddr_nl from{};
        iovec part{buffer, sizeof(buffer)};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof(from);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t received = recvmsg(fd, &header, 0);
        if (received < 0) {
            // The error tells of notices already lost, while the socket stays usable, so reading
            // goes on with what is still queued.
            if (errno == ENOBUFS) {
                LogWarn(Loggers::General, "Missed some network changes: the kernel's notice queue overflowed\n");
                continue;
            }
            // EAGAIN is the normal way out of the loop: the queue is empty.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                LogWarn(Loggers::General, "Reading network changes failed: %s\n", strerror(errno));
            }
            return;
        }
        // A cut datagram may end in the middle of a message, so none of it is used.
        if (header.msg_flags & MSG_TRUNC) {
            LogWarn(Loggers::General, "Dropped a network change notice larger than %zu bytes\n", sizeof(buffer));
            continue;
        }
        if (from.nl_pid != 0) {
            continue;  // only the kernel reports changes
        }
        // One datagram may carry several messages. NLMSG_NEXT lowers this count by the aligned
        // length of each message it steps over, and NLMSG_OK ends the loop when no complete
        // message is left.
        size_t remaining = received;
        for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            switch (message->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                handleLink(message->nlmsg_type, message);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                handleAddress(message->nlmsg_type, message);
                break;
            default:
                break;
            }
        }
    }
}

void NetworkMonitor::handleLink(int type, const nlmsghdr* message) {
    // NLMSG_LENGTH adds the netlink header to the size of the struct; a shorter message does not
    // hold the fields read below.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    std::string name;
    // What remains after the fixed struct is the attribute list; RTA_NEXT counts this down as it
    // walks.
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            name = attributeText(attribute);
        }
    }
    if (type == RTM_DELLINK) {
        // Forgetting the index makes a later link with the same number count as new, whatever its
        // state.
        linkUp.erase(info->ifi_index);
        notify(NetEventType::DEL_LINK, 0, name);
        return;
    }
    int up = upState(info->ifi_flags);
    auto known = linkUp.find(info->ifi_index);
    // The kernel also sends RTM_NEWLINK when other properties change. With 1 stored, a message
    // that still has both flags ends here; once the carrier is lost, up is 0, which is stored and
    // reported.
    if (known != linkUp.end() && known->second == up) {
        return;
    }
    linkUp[info->ifi_index] = up;
    notify(NetEventType::NEW_LINK, up, name);
}

void NetworkMonitor::handleAddress(int type, const nlmsghdr* message) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    const ifaddrmsg* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    if (info->ifa_family != AF_INET) {
        return;
    }
    std::string name;
    int length = message->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg));
    for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFA_LABEL) {
            name = attributeText(attribute);
        }
    }
    // Without a label the name is looked up by index. That fails when the interface is already
    // gone, and listeners then get an empty name.
    if (name.empty()) {
        char buffer[IF_NAMESIZE] = {};
        if (if_indextoname(info->ifa_index, buffer)) {
            name = buffer;
        }
    }
    bool added = type == RTM_NEWADDR;
    notify(added ? NetEventType::NEW_ADDR : NetEventType::DEL_ADDR, added ? 1 : 0, name);
}

void NetworkMonitor::notify(NetEventType type, int up, const std::string& interface) {
    LogDebug(Loggers::General, "Network change on %s: event %d, up %d\n", interface.c_str(), static_cast<int>(type), up);
    // Listeners are called from a copy with the lock released, so one may register or remove
    // callbacks without deadlocking. The price is that a listener removed during the round can
    // still be called once.
    std::vector<Callback> toCall;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [handle, callback] : listeners) {
            toCall.push_back(callback);
        }
    }
    for (const Callback& callback : toCall) {
        callback(type, up, interface);
    }
}
