// GET /vyrd/ports over HTTP: every answer shows the registry as it was when
// asked and the pins and current monitors as they read then, whatever
// changed before, and asked again without a change it says the same.

#include <gtest/gtest.h>

#include <functional>

#include "http/HttpClient.h"
#include "http/webserver.h"
#include "ports/PortsFixture.h"

namespace {

// Puts the fixture's monitor behind a real HTTP server, so a test changes the registry by direct
// calls and reads the outcome back through a socket. Both sides work on the same monitor object,
// which has to outlive the running server.
class PortsStatusTest : public PortsFixture {
protected:
    // The base fixture goes first, and the resource is registered before the server starts, so the
    // first request already finds its path.
    void SetUp() override {
        PortsFixture::SetUp();
        ASSERT_TRUE(server.register_resource("/vyrd/ports", &monitor, true));
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        // Stopped before the base teardown, so no request is still reading the monitor while the
        // fixture takes its state apart.
        server.stop();
        PortsFixture::TearDown();
    }

    std::string get(const std::string& path) {
        HttpReply reply = HttpRequest("GET", LocalUrl(server.get_bound_port(), path));
        EXPECT_EQ(reply.code, 200) << path;
        return reply.body;
    }

    // Port 0 lets the system choose a free port, which is why get() asks the server for the bound
    // one.
    httpserver::webserver server{httpserver::create_webserver(0).max_threads(2)};
};

TEST_F(PortsStatusTest, EachAnswerShowsEveryChangeBeforeIt) {
    sensorValues[0] = 100;
    add(0, R"({"enablePin": "EN1", "eFusePin": "FUSE1", "bank": "A\u0000B",
               "currentSensor": {"sensor": "adc", "channel": 0, "scale": 1}})");
    add(1, R"({"enablePin": "!EN2", "eFusePin": "FUSE2", "bank": "Süd \"2\"", "row": 3, "col": 1})");
    add(2, R"({"tavrinV5Listener": {}})");
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expected;
    };
    // The steps build on each other and cannot be reordered. Each expected text names just the
    // members of interest, and {} asks nothing of an entry. Taking out port 0 shortens the array
    // from six entries to five.
    const Step steps[] = {
        {"as registered", [] {},
         R"([{"name": "Port 1", "enabled": false, "status": true, "ma": 100},
             {"name": "Port 2", "enabled": false, "bank": "Süd \"2\"", "row": 3, "col": 1},
             {"name": "Port 3", "smartReceivers": true}, {}, {}, {}])"},
        {"outputs on", [&] { monitor.EnableOutputs(); },
         R"([{"enabled": true, "status": true}, {"enabled": true}, {}, {}, {}, {}])"},
        {"a new current reading", [&] { sensorValues[0] = 250; }, R"([{"ma": 250}, {}, {}, {}, {}, {}])"},
        {"a fuse blown before its watch fires", [&] { board.setLevel("FUSE1", true); },
         R"([{"enabled": true, "status": false}, {}, {}, {}, {}, {}])"},
        {"the watch cuts the port", [&] { fire("FUSE1"); },
         R"([{"enabled": false, "status": false}, {}, {}, {}, {}, {}])"},
        {"a pixel count", [&] { monitor.SetPixelCount(1, 42, 50); }, R"([{}, {"pixelCount": 42}, {}, {}, {}, {}])"},
        {"a receiver reports", [&] { monitor.setSmartReceiverInfo(2, 1, true, false, 30, 77); },
         R"([{}, {}, {"B": {"ma": 30.0, "enabled": true, "pixelCount": 77}}, {}, {}, {}])"},
        {"one port switched off", [&] { monitor.SetOutput("Port 2", false); },
         R"([{}, {"enabled": false}, {}, {}, {}, {}])"},
        {"outputs off", [&] { monitor.DisableOutputs(); },
         R"([{"enabled": false}, {}, {"B": {"ma": 0.0, "enabled": false}}, {}, {}, {}])"},
        {"a port taken out", [&] { monitor.RemovePortConfiguration(0, Json::Value()); },
         R"([{"name": "Port 2"}, {}, {}, {}, {}])"},
    };
    for (const Step& step : steps) {
        step.change();
        const std::string body = get("/vyrd/ports");
        EXPECT_TRUE(JsonMatches(ParseJson(body), ParseJson(step.expected))) << step.what;
        // The partial match above leaves most members open; this comparison of the whole text
        // covers them.
        EXPECT_EQ(body, SaveJsonToString(status())) << step.what << ": as the registry builds it afresh";
        EXPECT_EQ(get("/vyrd/ports"), body) << step.what << ": asked again";
    }
    EXPECT_EQ(ParseJson(get("/vyrd/ports/list")), ParseJson(R"(["--ALL--", "Port 2", "Port 3B"])"))
        << "a receiver that reported is listed";
}

} // namespace
