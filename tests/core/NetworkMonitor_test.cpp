/*
 * Checks that link and address changes made with the ip tool reach a NetworkMonitor listener in
 * the right order. Init() puts a descriptor and its handler into a map; the test polls the
 * descriptor and calls the handler, which passes the events on.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "NetNamespace.h"
#include "sync/NetworkMonitor.h"
#include "base/timeutil.h"

namespace {

using Event = std::tuple<NetEventType, int, std::string>;

TEST(NetworkMonitor, ReportsLinkAndAddressChanges) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    NetworkMonitor monitor;
    std::map<int, std::function<bool(int)>> callbacks;
    // Has to follow the creation of `ns`: a socket belongs to the namespace its thread is in when
    // it is opened.
    monitor.Init(callbacks);
    ASSERT_EQ(callbacks.size(), 1u);
    int fd = callbacks.begin()->first;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    std::vector<Event> events;
    int handle = monitor.registerCallback([&](NetEventType type, int up, const std::string& interface) {
        // The peer v1 raises events of its own, which would upset the exact comparison.
        if (interface == "v0") {
            events.emplace_back(type, up, interface);
        }
    });

    ASSERT_TRUE(NetNamespace::addVethPair("v0", "v1", "192.0.2.77/24"));
    ASSERT_TRUE(NetNamespace::ip({"addr", "del", "192.0.2.77/24", "dev", "v0"}));
    ASSERT_TRUE(NetNamespace::ip({"link", "del", "v0"}));

    const std::vector<Event> expected = {
        {NetEventType::NEW_LINK, 0, "v0"},  // created, down
        {NetEventType::NEW_ADDR, 1, "v0"},
        {NetEventType::NEW_LINK, 1, "v0"},  // up with the peer's carrier
        {NetEventType::DEL_ADDR, 0, "v0"},
        {NetEventType::NEW_LINK, 0, "v0"},  // going down as it is deleted
        {NetEventType::DEL_LINK, 0, "v0"},
    };
    uint64_t deadline = GetTimeMS() + 5000;
    // The changes are already made and wait on the descriptor. The short poll lets the deadline be
    // checked even if an event never comes.
    while (events.size() < expected.size() && GetTimeMS() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) == 1) {
            EXPECT_FALSE(callbacks[fd](fd));  // never asks for an output frame
        }
    }
    EXPECT_EQ(events, expected);

    // A removed listener hears nothing more.
    monitor.removeCallback(handle);
    events.clear();
    ASSERT_TRUE(NetNamespace::addVethPair("v0", "v1", "192.0.2.78/24"));
    pollfd wait{fd, POLLIN, 0};
    // Drains the queue until 200 ms pass in silence.
    while (poll(&wait, 1, 200) == 1) {
        callbacks[fd](fd);
    }
    EXPECT_TRUE(events.empty());
}

} // namespace
