// A running daemon against a mosquitto broker of the test's own: what a late
// subscriber learns of its readiness, also after the daemon dies, and what
// /vyrd/mqtt/cache shows of the subscribed topic. The daemon serves its API
// on the fixed port, so it runs in a network namespace of its own; the
// broker and the mosquitto clients, started from the same thread, share it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MqttBroker.h"
#include "core/NetNamespace.h"
#include "http/HttpClient.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"

namespace {

constexpr int API_PORT = 32322;
const std::string READY_TOPIC = "tavrin/player/stage/ready";

// A daemon configured for the broker, up and connected once `started`.
class MqttDaemon {
public:
    explicit MqttDaemon(const MqttBroker& broker) : broker(broker), daemon(media) {
        media.write("settings", DaemonProcess::syncPortSetting() + "HostName = \"stage\"\n" +
                                    "MQTTHost = \"127.0.0.1\"\n" + "MQTTPort = \"" +
                                    std::to_string(broker.port) + "\"\n" + "MQTTSubscribe = \"house/#\"\n");
        daemon.start({"-f"});
        started = daemon.waitForLog("Starting main processing loop") && daemon.waitForLog("MQTT HandleConnect Complete");
    }
    ~MqttDaemon() {
        daemon.sendCommand("Stop VYRD");
        daemon.wait();
    }

    // Waits up to 20 s for a new subscriber to get `line` first on `topic`;
    // returns the last line it got.
    std::string firstMessageOnceItIs(const std::string& topic, const std::string& line) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string got = broker.subscribe(topic, 1, 1);
        while (got != line && std::chrono::steady_clock::now() < end) {
            usleep(100000);
            got = broker.subscribe(topic, 1, 1);
        }
        return got;
    }

    // Waits up to 20 s for the daemon's message cache to hold `topic`.
    Json::Value cacheOnceItHolds(const std::string& topic) const {
        Json::Value cache;
        for (int i = 0; i < 400 && !cache.isMember(topic); i++) {
            usleep(50000);
            HttpReply reply = HttpRequest("GET", LocalUrl(API_PORT, "/vyrd/mqtt/cache"));
            cache = reply.code == 200 ? ParseJson(reply.body) : Json::Value();
        }
        return cache;
    }

    const MqttBroker& broker;
    TempMediaDir media;
    DaemonProcess daemon;
    bool started = false;
};

TEST(MqttDaemonTest, ALateSubscriberSeesAKilledDaemonAsNotReady) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    MqttBroker broker;
    MqttDaemon vyrd(broker);
    ASSERT_TRUE(vyrd.started) << vyrd.daemon.log() << vyrd.daemon.console();

    EXPECT_EQ(vyrd.firstMessageOnceItIs(READY_TOPIC, "1 " + READY_TOPIC + " 1\n"), "1 " + READY_TOPIC + " 1\n");
    vyrd.daemon.kill();
    // The broker sends the daemon's will once it sees the connection drop.
    EXPECT_EQ(vyrd.firstMessageOnceItIs(READY_TOPIC, "1 " + READY_TOPIC + " 0\n"), "1 " + READY_TOPIC + " 0\n");
}

TEST(MqttDaemonTest, CacheResourceShowsAMessageOnTheSubscribedTopic) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    MqttBroker broker;
    MqttDaemon vyrd(broker);
    ASSERT_TRUE(vyrd.started) << vyrd.daemon.log() << vyrd.daemon.console();

    // Retained, so that it reaches the daemon however late its subscription
    // lands at the broker.
    broker.publish("house/hall/scene", "evening", "-r");
    Json::Value cache = vyrd.cacheOnceItHolds("house/hall/scene");
    EXPECT_EQ(cache["house/hall/scene"], "evening") << cache.toStyledString() << vyrd.daemon.log();
}

} // namespace
