/*
 * Runs the MQTT client against a real mosquitto process that a test starts for itself, and checks
 * what reaches the broker, what comes back to registered callbacks and how the disconnected
 * warning behaves. Most tests build a broker first and a client on its port second, then wait for
 * the connection before they publish or expect anything. The client's results arrive
 * asynchronously, so the tests poll through WaitFor, which also fires the main loop's timers on
 * the test's thread. Retained messages are checked from outside, by a fresh mosquitto_sub process.
 * A connection alone does not clear the warning: "ready" has to be published too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "MqttBroker.h"
#include "base/events.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "commands/Commands.h"
#include "mqtt.h"
#include "support/ScopedSetting.h"

namespace {

using namespace std::chrono_literals;

// Looks for the warning by its id, 4, so its text may change without touching the tests.
bool DisconnectedWarningRaised() {
    for (const auto& warning : WarningHolder::GetWarnings()) {
        if (warning.id() == 4) return true;
    }
    return false;
}

// Waits for `condition`, running the main loop's timers meanwhile.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the deadline in place when the system time is changed during a run.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Timers fire before the condition is read, so a check sees what they have just done. Work
        // that depends on a timer stands still in a plain sleep_for on this thread.
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, since the condition may have come true during the final sleep. A limit of
    // zero still gets this one check.
    return condition();
}

// Whether a subscriber arriving now gets `payload` retained on `topic`. Asked
// again while publishes made just before may still be on their way through
// the client's threads (a subscriber then sees them live, unretained).
testing::AssertionResult LateSubscriberGetsRetained(const MqttBroker& broker, const std::string& topic,
                                                    const std::string& payload) {
    // This is the line broker.subscribe prints: retain flag, topic, payload, as in "1 cmd/a one".
    // A message seen live starts with 0 and so does not match.
    std::string expected = "1 " + topic + " " + payload + "\n";
    std::string got;
    // An attempt waits at most a second for its one message, so a topic with nothing retained
    // fails after about five seconds.
    for (int attempt = 0; attempt < 5 && got != expected; attempt++) got = broker.subscribe(topic, 1, 1);
    if (got == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "a late subscriber to " << topic << " got '" << got << "'";
}

// One client on the test's broker, set as the process's client.
struct Client {
    explicit Client(const MqttBroker& broker, const std::string& prefix = "", const std::string& user = "",
                    const std::string& password = "", const std::string& caFile = "",
                    const std::string& host = "127.0.0.1") :
        client(host, broker.port, prefix) {
        MarkMainThread();  // the test's thread runs the main loop's timers (WaitFor)
        mqtt = &client;
        // The result is kept, not asserted, because a constructor cannot use ASSERT macros and
        // because the TLS test accepts a failing Init.
        initialised = client.Init(user, password, caFile);
    }
    // The body runs before the member `client` is destroyed, so by then neither the command's name
    // nor the global pointer leads to it any more.
    ~Client() {
        CommandManager::INSTANCE.removeCommand("MQTT");
        mqtt = nullptr;
    }
    MosquittoClient client;
    bool initialised = false;
};

// The prefix "home" and the host name "stage" both end up in the base topic, and Publish takes
// topics relative to it: "version" arrives as "home/tavrin/player/stage/version".
TEST(MosquittoClient, PublishesUnderTheBaseWithRetainOnlyForStatusTopics) {
    ScopedSetting hostName("HostName", "stage");
    MqttBroker broker;
    Client c(broker, "home");
    ASSERT_TRUE(c.initialised);
    EXPECT_EQ(c.client.BaseTopic(), "home/tavrin/player/stage");
    ASSERT_TRUE(WaitFor([&] { return c.client.IsConnected(); }));
    EXPECT_TRUE(DisconnectedWarningRaised()) << "the warning stands until the client is ready";

    EXPECT_TRUE(c.client.Publish("version", std::string("1.2")));
    EXPECT_TRUE(c.client.Publish("playlist/sequence/status", std::string("idle")));
    EXPECT_TRUE(c.client.Publish("ready", 1));
    // Publishing "ready" is what lets the warning go; the connection was already up when it was
    // still standing.
    EXPECT_TRUE(WaitFor([] { return !DisconnectedWarningRaised(); }));
    EXPECT_TRUE(LateSubscriberGetsRetained(broker, "home/tavrin/player/stage/version", "1.2"));
    EXPECT_TRUE(LateSubscriberGetsRetained(broker, "home/tavrin/player/stage/ready", "1"));
    // Not retained: a late subscriber gets nothing.
    EXPECT_EQ(broker.subscribe("home/tavrin/player/stage/playlist/#", 1, 1), "");
}

// Init is not called here: the base topic is known once the object is constructed. An empty prefix
// adds no leading slash.
TEST(MosquittoClient, EmptyHostNameGivesVYR) {
    MqttBroker broker;
    MosquittoClient client("127.0.0.1", broker.port, "");
    EXPECT_EQ(client.BaseTopic(), "tavrin/player/VYR");
}

TEST(MosquittoClient, DispatchesSetTopicsAndWildcardsToTheFirstMatchOnTheMainThread) {
    // Set before the client is built and initialised, so the extra topic is part of its
    // configuration from the start.
    ScopedSetting subscribe("MQTTSubscribe", "outside/topic");
    MqttBroker broker;
    Client c(broker);
    std::vector<std::string> seen;
    // Makes a callback that notes its own label with what it received. The thread id is taken
    // here, on the test's thread, and compared at dispatch; since dispatch has to happen on that
    // same thread, `seen` needs no lock.
    auto record = [&seen](const std::string& name) {
        return [&seen, name, testThread = std::this_thread::get_id()](const std::string& topic,
                                                                      const std::string& payload) {
            EXPECT_EQ(std::this_thread::get_id(), testThread);
            seen.push_back(name + " " + topic + " " + payload);
        };
    };
    // A pattern is registered twice over, with Events for the function to run and with the client
    // for the topics to pass on. "/system/vyrd/restart" fits both the second and the third
    // pattern, and the one registered first must win.
    Events::AddCallback("/set/playlist", record("set"));
    Events::AddCallback("/system/vyrd/#", record("first"));
    Events::AddCallback("/system/+/restart", record("second"));
    c.client.RegisterCallback("/set/playlist");
    c.client.RegisterCallback("/system/vyrd/#");
    c.client.RegisterCallback("/system/+/restart");
    c.client.RegisterCallback("/system/+/restart");  // twice: both go with one removal
    ASSERT_TRUE(WaitFor([&] { return c.client.IsConnected(); }));
    EXPECT_TRUE(DisconnectedWarningRaised()) << "connected, but not ready yet";
    ASSERT_TRUE(c.client.Publish("ready", 1));
    ASSERT_TRUE(WaitFor([] { return !DisconnectedWarningRaised(); }));
    std::this_thread::sleep_for(200ms);  // subscriptions reach the broker

    const std::string base = "tavrin/player/VYR";
    // The base is cut off before matching, so the callback sees "/set/playlist". "outside/topic"
    // lies outside the base and matches no callback; it is expected in the cache alone.
    broker.publish(base + "/set/playlist", "main");
    broker.publish(base + "/system/vyrd/restart", "now");
    broker.publish("outside/topic", "kept");
    // The command is spelled out because broker.publish always passes a payload with -m, while -n
    // sends a message of zero length.
    broker.run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port) + " -q 1 -t " + base +
               "/set/playlist -n");
    // Four messages are sent but three dispatches expected. With >= a surplus one does not stall
    // the wait and is caught by the exact comparison that follows.
    ASSERT_TRUE(WaitFor([&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"set /set/playlist main", "first /system/vyrd/restart now",
                                              "set /set/playlist "}));
    EXPECT_TRUE(c.client.CacheCheckMessage("outside/topic", "kept"));
    // The cache holds the latest payload of a topic: the empty message has replaced "main", which
    // therefore no longer matches.
    EXPECT_TRUE(c.client.CacheCheckMessage(base + "/set/playlist", ""));
    EXPECT_FALSE(c.client.CacheCheckMessage(base + "/set/playlist", "main"));

    Json::Value cache(Json::objectValue);
    c.client.dumpMessageCache(cache);
    EXPECT_EQ(cache["outside/topic"].asString(), "kept");

    c.client.RemoveCallback("/system/+/restart");
    // The callbacks refer to `seen`, which is destroyed before `c` because it was declared later.
    // Dispatch has to end, and the callbacks have to leave Events, while `seen` still exists.
    c.client.PrepareForShutdown();
    for (const auto& topic : {"/set/playlist", "/system/vyrd/#", "/system/+/restart"}) Events::RemoveCallback(topic);
}

TEST(MosquittoClient, ConnectsOnceABrokerDownAtStartComesUp) {
    MqttBroker broker;
    // Starting and stopping the broker leaves a port number on which nobody listens, for the
    // client to be built with.
    broker.stop();
    Client c(broker);
    // An unreachable broker is no failure of Init; the client goes on trying by itself.
    ASSERT_TRUE(c.initialised);
    // False means that nothing was sent, yet the value is remembered: the "1" found at the end of
    // this test comes from this call.
    EXPECT_FALSE(c.client.Publish("ready", 1)) << "no broker: refused without the library";
    EXPECT_FALSE(c.client.Publish("status", std::string("x")));
    broker.start();
    ASSERT_TRUE(WaitFor([&] { return c.client.IsConnected(); }, 10s));
    EXPECT_TRUE(WaitFor([] { return !DisconnectedWarningRaised(); }));
    // The retained state kept during the outage went out on connect.
    EXPECT_TRUE(LateSubscriberGetsRetained(broker, "tavrin/player/VYR/ready", "1"));
}

// A client that is ready, with a callback on "/set/x" keeping the last
// payload dispatched to it.
struct SetListener {
    explicit SetListener(const MqttBroker& broker) : c(broker) {
        // The callback captures `this`, so a listener has to stay where it was built until its
        // destructor has removed the callback.
        Events::AddCallback("/set/x", [this](const std::string&, const std::string& payload) { got = payload; });
        c.client.RegisterCallback("/set/x");
    }
    // Members are destroyed in reverse order, `got` before `c`. Shutting the client down and
    // removing the callback first keeps a late message from writing to a dead string.
    ~SetListener() {
        c.client.PrepareForShutdown();
        Events::RemoveCallback("/set/x");
    }
    // The steps depend on each other: Publish is refused while disconnected, and the warning goes
    // once "ready" is out. The && chain stops at the first step that fails.
    bool becomesReady() {
        return WaitFor([&] { return c.client.IsConnected(); }) && c.client.Publish("ready", 1) &&
               WaitFor([] { return !DisconnectedWarningRaised(); });
    }
    // Whether a "/set/x" message published at the broker is dispatched.
    bool dispatches(const MqttBroker& broker, const std::string& payload) {
        std::this_thread::sleep_for(200ms);  // the subscription is made on connect
        broker.publish("tavrin/player/VYR/set/x", payload);
        // Compares with the last payload received, so a call needs a payload not used just before,
        // or it would succeed at once.
        return WaitFor([&] { return got == payload; });
    }

    Client c;
    std::string got;
};

TEST(MosquittoClient, ShortOutageRaisesNoWarningAndSetWorksAgain) {
    MqttBroker broker;
    SetListener listener(broker);
    ASSERT_TRUE(listener.becomesReady());
    broker.stop();
    // The client must have noticed the loss before the broker returns; otherwise the later wait
    // for IsConnected could be met by the old connection.
    ASSERT_TRUE(WaitFor([&] { return !listener.c.client.IsConnected(); }));
    std::this_thread::sleep_for(1s);
    broker.start();
    ASSERT_TRUE(WaitFor([&] { return listener.c.client.IsConnected(); }, 10s));
    EXPECT_FALSE(DisconnectedWarningRaised());
    // A new connection alone would not deliver this; the subscription has to be in place again as
    // well.
    EXPECT_TRUE(listener.dispatches(broker, "again"));
}

TEST(MosquittoClient, OutageRaisesTheWarningOnlyAfterTenSecondsAndClearsItOnReconnect) {
    MqttBroker broker;
    SetListener listener(broker);
    ASSERT_TRUE(listener.becomesReady());
    broker.stop();
    ASSERT_TRUE(WaitFor([&] { return !listener.c.client.IsConnected(); }));
    // This wait is meant to run out, so it costs the full five seconds. The next one adds up to
    // ten more, which places the warning between about 5 and 15 seconds after the loss.
    EXPECT_FALSE(WaitFor(DisconnectedWarningRaised, 5s)) << "5 s down is no outage worth a warning";
    EXPECT_TRUE(WaitFor(DisconnectedWarningRaised, 10s)) << "15 s down is";

    broker.start();
    ASSERT_TRUE(WaitFor([&] { return listener.c.client.IsConnected(); }, 10s));
    EXPECT_TRUE(WaitFor([] { return !DisconnectedWarningRaised(); }));
    EXPECT_TRUE(listener.dispatches(broker, "back"));
}

TEST(MosquittoClient, WillIsRetainedWhenTheClientDies) {
    MqttBroker broker;
    {
        Client c(broker);
        ASSERT_TRUE(WaitFor([&] { return c.client.IsConnected(); }));
        ASSERT_TRUE(c.client.Publish("ready", 1));
        // Seeing "1" first proves that the "0" found later replaced it when the client went away.
        ASSERT_TRUE(LateSubscriberGetsRetained(broker, "tavrin/player/VYR/ready", "1"));
    }  // no DISCONNECT is sent: the broker delivers the will
    EXPECT_TRUE(LateSubscriberGetsRetained(broker, "tavrin/player/VYR/ready", "0"));
}

TEST(MosquittoClient, WrongPasswordStaysDisconnectedWithTheWarning) {
    MqttBroker probe;  // for its folder
    std::string passwords = probe.dir + "/passwords";
    MqttBroker::run("mosquitto_passwd -b -c " + passwords + " vyr secret");
    // The word password_file in the extra lines also makes the broker's config turn anonymous
    // access off.
    MqttBroker broker("password_file " + passwords + "\n");
    {
        Client wrong(broker, "", "vyr", "wrong");
        ASSERT_TRUE(wrong.initialised);
        wrong.client.Publish("ready", 1);
        // A fixed sleep, because there is no event to wait for: the test shows that a connection
        // does not come about.
        std::this_thread::sleep_for(2500ms);
        EXPECT_FALSE(wrong.client.IsConnected());
        EXPECT_TRUE(DisconnectedWarningRaised());
    }
    Client right(broker, "", "vyr", "secret");
    // May be called before the connection is up; the value then goes out on connect, which in turn
    // clears the warning.
    right.client.Publish("ready", 1);
    EXPECT_TRUE(WaitFor([&] { return right.client.IsConnected() && !DisconnectedWarningRaised(); }));
}

TEST(MosquittoClient, TlsTrustsItsCaAndRefusesAnother) {
    MqttBroker probe;
    const std::string d = probe.dir;
    // Makes a self-signed certificate and its key under the given name. Two of them are needed:
    // one signs the server's certificate, the other has nothing to do with it.
    auto ca = [&](const std::string& name) {
        MqttBroker::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name + " -keyout " + d +
                        "/" + name + ".key -out " + d + "/" + name + ".crt 2>/dev/null");
    };
    ca("ca");
    ca("other");
    // The certificate names the host localhost, and -copy_extensions carries that name from the
    // request into the signed result. The clients below therefore connect to "localhost" and not
    // to the default 127.0.0.1.
    MqttBroker::run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                    "-keyout " + d + "/server.key -out " + d + "/server.csr 2>/dev/null && openssl x509 -req -in " +
                    d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 1 "
                    "-copy_extensions copy -out " + d + "/server.crt 2>/dev/null");
    MqttBroker broker("cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d + "/server.key\n");
    {
        // Refused during the first connect (Init fails) or on the network thread.
        Client other(broker, "", "", "", d + "/other.crt", "localhost");
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(other.client.IsConnected());
    }
    Client trusted(broker, "", "", "", d + "/ca.crt", "localhost");
    ASSERT_TRUE(trusted.initialised);
    EXPECT_TRUE(WaitFor([&] { return trusted.client.IsConnected(); }));
}

TEST(MosquittoClient, CacheKeepsNoOversizedPayloadsAndNoTopicsPastItsBound) {
    // Never initialised, so the cache is tested without any connection.
    MosquittoClient client("127.0.0.1", 1, "");
    std::string big(MosquittoClient::MaxCachedPayload + 1, 'x');
    std::string first = "t/0", last = "t/" + std::to_string(MosquittoClient::MaxCachedTopics);
    std::string t = "big";
    client.CacheSetMessage(t, big);
    EXPECT_FALSE(client.CacheCheckMessage("big", big));
    // With <= the loop writes one topic more than the bound, "t/0" up to "t/" plus
    // MaxCachedTopics, and the last finds the cache full.
    for (size_t i = 0; i <= MosquittoClient::MaxCachedTopics; i++) {
        std::string topic = "t/" + std::to_string(i), payload = "p";
        client.CacheSetMessage(topic, payload);
    }
    EXPECT_FALSE(client.CacheCheckMessage(last, "p"));
    std::string updated = "q";
    client.CacheSetMessage(first, updated);
    EXPECT_TRUE(client.CacheCheckMessage(first, "q")) << "known topics still update";
}

TEST(MosquittoClient, MqttCommandTable) {
    MqttBroker broker;
    Client c(broker);
    ASSERT_TRUE(WaitFor([&] { return c.client.IsConnected(); }));
    struct Case {
        std::vector<std::string> args;
        bool error;
        std::string seen;  // what a subscriber to "cmd/#" gets afterwards; "" for nothing retained
    };
    // The third argument asks for retaining: "1" and "true" do, "True" and a missing one do not. A
    // topic without a message and a topic with a wildcard are errors.
    const std::vector<Case> cases = {
        {{"cmd/a", "one", "1"}, false, "1 cmd/a one"},
        {{"cmd/b", "two", "true"}, false, "1 cmd/b two"},
        {{"cmd/c", "three", "True"}, false, ""},
        {{"cmd/d", "four"}, false, ""},
        {{"cmd/f"}, true, ""},
        {{"cmd/+", "x", "1"}, true, ""},
    };
    for (const auto& item : cases) {
        auto result = CommandManager::INSTANCE.run("MQTT", item.args);
        EXPECT_EQ(result->isError(), item.error) << item.args[0] << ": " << result->get();
        if (item.error) continue;
        EXPECT_EQ(result->get(), "OK");
        std::string got = broker.subscribe(item.args[0], 1, 1);
        EXPECT_EQ(got, item.seen.empty() ? "" : item.seen + "\n") << item.args[0];
    }
    // Not retained: seen live, with QoS 1; an empty message is a zero-length payload.
    std::string live;
    // Runs on its own thread because the call blocks until mosquitto_sub has its two messages or
    // five seconds have passed.
    std::thread listener([&] {
        live = MqttBroker::run("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.port) +
                               " -q 1 -W 5 -C 2 -v -F '%r %q %t %l:%p' -t cmd/live");
    });
    // Unretained messages are lost to a subscriber that comes late, so mosquitto_sub gets half a
    // second to subscribe.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(CommandManager::INSTANCE.run("MQTT", {"cmd/live", "now"})->isError());
    EXPECT_FALSE(CommandManager::INSTANCE.run("MQTT", {"cmd/live", ""})->isError());
    // `live` is written by the other thread and may be read only after the join.
    listener.join();
    EXPECT_EQ(live, "0 1 cmd/live 3:now\n0 1 cmd/live 0:\n");
}

}  // namespace
