/*
 * Mounts labelled handlers in the API's route table and checks, through real HTTP requests, which
 * of them answers. The echo handlers return their label and the rest of the path in brackets, so a
 * reply body shows both the route chosen and what its star matched. Patterns are written without
 * the /vyrd/ that requests carry. Later tests cover refused patterns, removal by owner, removal
 * while a handler runs, and mounting before the server starts.
 */
#include <chrono>
#include <future>

#include "ApiTestSupport.h"

using httpserver::ApiRouteTable;
using httpserver::http_request;
using httpserver::string_response;

namespace {

// Answers with its label and the rest of the endpoint it was handed.
ApiRouteTable::Handler echo(const std::string& label) {
    // The label is copied into the handler, which outlives both this call and the string passed to
    // it.
    return [label](const http_request&, const std::string& rest) {
        return std::make_shared<string_response>(label + " [" + rest + "]");
    };
}

using ApiRoutes = ApiTest;

TEST_F(ApiRoutes, ExactRoutesWinThenTheLongestPrefixWhateverTheOrderOfMounting) {
    ApiRouteTable& routes = api.routes();
    // The order is mixed on purpose: picking the first match added would answer gpio/pin/7 with
    // "pin", and picking the last would answer every GET with "gp".
    ASSERT_TRUE(routes.add("GET", "gpio/pin/*", echo("pin"), "gpio"));
    ASSERT_TRUE(routes.add("GET", "gpio/*", echo("pins"), "gpio"));
    ASSERT_TRUE(routes.add("GET", "gpio/pin/7", echo("seven"), "gpio"));
    ASSERT_TRUE(routes.add("GET", "gpio", echo("exact"), "gpio"));
    ASSERT_TRUE(routes.add("GET", "gp*", echo("gp"), "other"));
    ASSERT_TRUE(routes.add("POST", "gpio/*", echo("post"), "gpio"));

    struct Case {
        const char* method;
        const char* path;
        long code;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/vyrd/gpio", 200, "exact []"},
        {"GET", "/vyrd/gpio/x/y", 200, "pins [x/y]"},
        {"GET", "/vyrd/gpio/pin/3", 200, "pin [3]"},
        {"GET", "/vyrd/gpio/pin/7", 200, "seven []"},
        {"GET", "/vyrd/gpio/pin/77", 200, "pin [77]"},
        {"GET", "/vyrd/gpiox", 200, "gp [iox]"},
        // A mounted POST route gets the body as sent, JSON or not.
        {"POST", "/vyrd/gpio/pin/3", 200, "post [pin/3]"},
        {"PUT", "/vyrd/gpio/x", 404,
         R"({"Message":"endpoint vyrd/gpio/x does not exist","Status":"ERROR","respCode":404})"},
    };
    for (const Case& test : cases) {
        HttpReply reply = request(test.method, test.path, "not json");
        EXPECT_EQ(reply.code, test.code) << test.method << " " << test.path;
        EXPECT_EQ(reply.body, test.body) << test.method << " " << test.path;
    }
    EXPECT_EQ(status()["vyrd"], "running");
}

TEST_F(ApiRoutes, ClashingAndMalformedPatternsAreRefused) {
    ApiRouteTable& routes = api.routes();
    // The first two clash with routes this test did not add, so the table already holds them. The
    // other two break the rule that a pattern has one star at most, at its end.
    const std::pair<const char*, const char*> refused[] = {
        {"GET", "status"}, {"POST", "playlists/*"}, {"GET", "a*b"}, {"GET", "**"},
    };
    for (const auto& [method, pattern] : refused) {
        EXPECT_FALSE(routes.add(method, pattern, echo("intruder"), "intruder")) << method << " " << pattern;
    }
    EXPECT_EQ(status()["vyrd"], "running");

    // The same pattern under another method, or as a prefix, is another route.
    EXPECT_TRUE(routes.add("DELETE", "status", echo("delete"), "intruder"));
    // The star follows "status" directly, so the rest handed over for status/x keeps its slash:
    // /x. The exact GET route still wins for status itself.
    EXPECT_TRUE(routes.add("GET", "status*", echo("below"), "intruder"));
    EXPECT_EQ(request("DELETE", "/vyrd/status").body, "delete []");
    EXPECT_EQ(request("GET", "/vyrd/status/x").body, "below [/x]");
    EXPECT_EQ(status()["vyrd"], "running");
}

TEST_F(ApiRoutes, RemovingAnOwnerTakesAwayOnlyItsRoutes) {
    ApiRouteTable& routes = api.routes();
    ASSERT_TRUE(routes.add("GET", "gpio/*", echo("gpio"), "gpio"));
    ASSERT_TRUE(routes.add("POST", "gpio/*", echo("gpio"), "gpio"));
    ASSERT_TRUE(routes.add("GET", "overlays/*", echo("overlays"), "overlays"));

    // Removal goes by owner, so the GET and the POST route leave together. An owner without routes
    // is accepted and changes nothing.
    routes.remove("gpio");
    routes.remove("nobody");
    HttpReply gone = request("GET", "/vyrd/gpio/1");
    EXPECT_EQ(gone.code, 404);
    EXPECT_TRUE(JsonContains(ParseJson(gone.body), ParseJson(R"({"Message": "endpoint vyrd/gpio/1 does not exist"})")));
    EXPECT_EQ(request("POST", "/vyrd/gpio/1").code, 404);
    EXPECT_EQ(request("GET", "/vyrd/overlays/a").body, "overlays [a]");

    // Once its owner is removed, the pattern can be mounted again.
    ASSERT_TRUE(routes.add("GET", "gpio/*", echo("again"), "gpio"));
    EXPECT_EQ(request("GET", "/vyrd/gpio/1").body, "again [1]");
}

TEST_F(ApiRoutes, RemoveWaitsForHandlersInProgress) {
    // The first promise reports that the handler is running, the second keeps it there.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(api.routes().add("GET", "slow", [&](const http_request&, const std::string&) {
        entered.set_value();
        released.wait();
        return std::make_shared<string_response>("finished");
    }, "slow"));
    auto reply = std::async(std::launch::async, [&] { return request("GET", "/vyrd/slow"); });
    entered.get_future().wait();

    // This needs its own thread: remove blocks until the handler returns, and the handler is
    // released only further down.
    auto removed = std::async(std::launch::async, [&] { api.routes().remove("slow"); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    removed.wait();
    EXPECT_EQ(reply.get().body, "finished");
    EXPECT_EQ(request("GET", "/vyrd/slow").code, 404);
}

TEST(ApiRoutesBeforeInit, RoutesMountedBeforeTheServerStartsAreServed) {
    TempMediaDir media;
    APIServer api(0);
    ASSERT_TRUE(api.routes().add("GET", "early", echo("early"), "early"));
    // The URL is built after Init, because port 0 leaves the choice of port to the system.
    ASSERT_TRUE(api.Init());
    EXPECT_EQ(HttpRequest("GET", LocalUrl(api.port(), "/vyrd/early")).body, "early []");
}

} // namespace
