/*
 * Takes one PingManager from Initialize to Cleanup inside a network namespace, checking that the
 * value a ping returns and the result kept for its address agree, and that a malformed address
 * leaves no result behind.
 */
#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "sync/PingManager.h"

namespace {

TEST(PingManager, PingsOnRequestAndKeepsTheLastResult) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    // The two numbers are the lowest and highest group allowed to open ping sockets: "0 0" admits
    // group 0 alone, while "1 0" further down is an empty range that admits nobody.
    ASSERT_TRUE(NetNamespace::setPingGroupRange("0 0"));
    PingManager pings;
    pings.Initialize();
    EXPECT_FALSE(pings.lastResult("127.0.0.1"));  // nothing is pinged unasked

    PingManager::Result local = pings.ping("127.0.0.1", 2000);
    EXPECT_TRUE(local.reachable);
    EXPECT_GE(local.roundTripMs, 0);
    ASSERT_TRUE(pings.lastResult("127.0.0.1"));
    EXPECT_TRUE(pings.lastResult("127.0.0.1")->reachable);

    // No route: unreachable at once, and remembered as such.
    EXPECT_FALSE(pings.ping("198.51.100.1", 2000).reachable);
    ASSERT_TRUE(pings.lastResult("198.51.100.1"));
    EXPECT_FALSE(pings.lastResult("198.51.100.1")->reachable);
    EXPECT_EQ(pings.lastResult("198.51.100.1")->roundTripMs, -1);

    EXPECT_FALSE(pings.ping("not-an-address", 2000).reachable);
    EXPECT_FALSE(pings.lastResult("not-an-address"));

    // Where unprivileged pings are not allowed every host is unreachable.
    ASSERT_TRUE(NetNamespace::setPingGroupRange("1 0"));
    EXPECT_FALSE(pings.ping("127.0.0.1", 2000).reachable);
    EXPECT_FALSE(pings.lastResult("127.0.0.1")->reachable);

    pings.Cleanup();
    EXPECT_FALSE(pings.lastResult("127.0.0.1"));
}

} // namespace
