// The MQTT client's figures against a mosquitto of its own on loopback:
//   - QoS-1 messages a second delivered to a QoS-1 subscriber, for a burst of
//     --burst publishes, through the client and through a plain libmosquitto
//     client for comparison;
//   - publish-to-subscriber latency at --rate messages a second (p50, p99);
//   - how long Publish holds its caller, connected and with the broker down;
//   - resident memory after --burst publishes with the broker down;
//   - the time from a broker restart until a /set/ message is dispatched again.
//
// Usage: mqtt_bench [--burst N] [--rate R] [--seconds S]
//
// The hold times are scheduling-bound: on a machine busy with other work, run
// it as `chrt -f 10 mqtt_bench` (the broker inherits the policy), or a wake-up
// of the library's network thread waits for a free core and the p99 measures
// the machine's load instead of the client.

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/core/MqttBroker.h"
#include "BenchStats.h"
#include "base/events.h"
#include "base/log.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "commands/Commands.h"
#include "mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A plain libmosquitto client: the subscriber that counts and times, and the
// baseline publisher.
class PlainClient {
public:
    PlainClient(int port, const std::string& subscribeTo = "") {
        handle = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(handle, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<PlainClient*>(self)->received(message);
        });
        mosquitto_connect(handle, "127.0.0.1", port, 60);
        if (!subscribeTo.empty()) mosquitto_subscribe(handle, nullptr, subscribeTo.c_str(), 1);
        mosquitto_loop_start(handle);
    }
    ~PlainClient() {
        mosquitto_disconnect(handle);
        mosquitto_loop_stop(handle, false);
        mosquitto_destroy(handle);
    }
    void publish(const std::string& topic, const std::string& text) {
        mosquitto_publish(handle, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
    }
    bool waitFor(int count, int seconds) {
        auto end = Clock::now() + std::chrono::seconds(seconds);
        while (messages.load() < count && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return messages.load() >= count;
    }

    std::atomic<int> messages{0};
    std::vector<double> latenciesMs;  // read only once the expected count has arrived

private:
    void received(const mosquitto_message* message) {
        std::string text(static_cast<const char*>(message->payload), message->payloadlen);
        if (text.rfind("t=", 0) == 0) latenciesMs.push_back((NowNs() - std::atoll(text.c_str() + 2)) / 1e6);
        messages++;
    }
    mosquitto* handle;
};

template <typename Publish>
double BurstRate(const MqttBroker& broker, const std::string& topic, int burst, Publish publish) {
    PlainClient subscriber(broker.port, topic);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    for (int i = 0; i < burst; i++) publish(i);
    if (!subscriber.waitFor(burst, 120)) fprintf(stderr, "only %d of %d arrived\n", subscriber.messages.load(), burst);
    return subscriber.messages.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitConnected(const MosquittoClient& client) {
    for (int i = 0; i < 500 && !client.IsConnected(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return client.IsConnected();
}

}  // namespace

int main(int argc, char** argv) {
    int burst = 100000, rate = 1000, seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--burst")) burst = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rate")) rate = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    }
    SetLogLevelComplex("warn");
    mosquitto_lib_init();
    // No broker-side limit on queued or in-flight messages, so that a burst
    // measures the clients, not the broker's dropping.
    MqttBroker broker("max_queued_messages 0\nmax_inflight_messages 0\n");
    MosquittoClient client("127.0.0.1", broker.port, "");
    mqtt = &client;
    if (!client.Init("", "", "") || !WaitConnected(client)) {
        fprintf(stderr, "the client did not connect to the bench broker\n");
        return 1;
    }
    const std::string base = client.BaseTopic();

    double ours = BurstRate(broker, base + "/burst", burst,
                            [&](int) { client.Publish("burst", std::string("x"), false, 1); });
    double plain;
    {
        PlainClient publisher(broker.port);
        plain = BurstRate(broker, "plain/burst", burst, [&](int) { publisher.publish("plain/burst", "x"); });
    }
    printf("QoS-1 burst of %d delivered: client %.0f/s, plain libmosquitto %.0f/s\n", burst, ours, plain);

    {
        PlainClient subscriber(broker.port, base + "/latency");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> holdUs;
        int count = rate * seconds;
        auto next = Clock::now();
        for (int i = 0; i < count; i++) {
            next += std::chrono::nanoseconds(1000000000LL / rate);
            std::this_thread::sleep_until(next);
            std::string text = "t=" + std::to_string(NowNs());
            int64_t before = NowNs();
            client.Publish("latency", text, false, 1);
            holdUs.push_back((NowNs() - before) / 1e3);
        }
        subscriber.waitFor(count, 10);
        printf("latency at %d/s: p50 %.3f ms, p99 %.3f ms (%d of %d arrived)\n", rate,
               Percentile(subscriber.latenciesMs, 0.5), Percentile(subscriber.latenciesMs, 0.99),
               subscriber.messages.load(), count);
        printf("Publish holds its caller, connected: p50 %.1f us, p99 %.1f us\n", Percentile(holdUs, 0.5),
               Percentile(holdUs, 0.99));
    }

    {
        broker.stop();
        for (int i = 0; i < 500 && client.IsConnected(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        long before = ResidentKiB();
        std::vector<double> holdUs;
        holdUs.reserve(burst);
        for (int i = 0; i < burst; i++) {
            int64_t start = NowNs();
            client.Publish("down", std::string("payload of a status message"), false, 1);
            holdUs.push_back((NowNs() - start) / 1e3);
        }
        printf("Publish holds its caller, broker down: p50 %.2f us, p99 %.2f us\n", Percentile(holdUs, 0.5),
               Percentile(holdUs, 0.99));
        printf("resident memory around %d publishes with the broker down: %ld KiB -> %ld KiB\n", burst, before,
               ResidentKiB());
    }

    {
        std::atomic<bool> dispatched{false};
        Events::AddCallback("/set/bench", [&](const std::string&, const std::string&) { dispatched = true; });
        client.Publish("ready", 1);
        client.RegisterCallback("/set/bench");
        broker.start();
        auto start = Clock::now();
        PlainClient sender(broker.port);
        while (!dispatched && Clock::now() - start < std::chrono::seconds(30)) {
            sender.publish(base + "/set/bench", "1");
            Timers::INSTANCE.fireTimersInternal(GetTimeMS());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        printf("broker restart to /set/ dispatched again: %.0f ms\n",
               std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        Events::RemoveCallback("/set/bench");
    }
    CommandManager::INSTANCE.removeCommand("MQTT");
    mqtt = nullptr;
    mosquitto_lib_cleanup();
    return 0;
}
