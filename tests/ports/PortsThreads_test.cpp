// Every thread that reaches the registry at once: an output thread switching
// the ports with the output, HTTP clients asking for their status and
// switching them, and the main thread serving fuse watches and retries.
// Run under ThreadSanitizer, this shows the locking; in any build it shows
// that none of them waits on another for good.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/HttpClient.h"
#include "http/webserver.h"
#include "ports/PortsFixture.h"
#include "support/ScopedSetting.h"

namespace {

using PortsThreadsTest = PortsFixture;

TEST_F(PortsThreadsTest, OutputThreadHttpClientsAndFuseWatchesAtOnce) {
    ScopedSetting retries("eFuseRetryCount", 3);
    ScopedSetting interval("eFuseRetryInterval", 100);
    sensorValues[0] = 42;
    for (int port = 0; port < 4; port++) {
        const std::string n = std::to_string(port + 1);
        add(port, R"({"enablePin": "EN)" + n + R"(", "eFusePin": "FUSE)" + n + R"(", "eFuseInterruptPin": "INT",
            "currentSensor": {"sensor": "adc", "channel": 0, "scale": 1}})");
    }
    for (int port = 4; port < 8; port++) {
        const std::string n = std::to_string(port + 1);
        add(port, R"({"enablePin": "!EN)" + n + R"(", "eFusePin": "FUSE)" + n + R"("})");
    }
    std::map<int, std::function<bool(int)>> callbacks;
    monitor.Initialize(callbacks);

    httpserver::webserver server{httpserver::create_webserver(0).max_threads(10)};
    ASSERT_TRUE(server.register_resource("/vyrd/ports", &monitor, true));
    ASSERT_TRUE(server.start());
    const int port = server.get_bound_port();

    std::atomic<bool> running{true};
    std::atomic<int> outputCycles{0};
    std::thread output([&] {
        while (running) {
            monitor.AutoEnableOutputs();
            monitor.setSmartReceiverInfo(4, 0, true, false, 10, 100);
            monitor.AutoDisableOutputs();
            outputCycles++;
        }
    });
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; client++) {
        clients.emplace_back([&, client] {
            const char* paths[] = {"/vyrd/ports", "/vyrd/ports/list"};
            for (int request = 0; request < 40; request++) {
                if (client % 4 == 3) {
                    monitor.SetOutput("Port " + std::to_string(request % 8 + 1), request % 2 == 0);
                    monitor.checkPixelCounts("--ALL--", "Warn", request % 3);
                    continue;
                }
                HttpReply reply = HttpRequest("GET", LocalUrl(port, paths[request % 2]));
                (reply.code == 200 ? answered : failed)++;
            }
        });
    }
    // The main thread: fuses trip and mend, the watches fire, retries run.
    for (int round = 0; round < 60; round++) {
        const std::string fuse = "FUSE" + std::to_string(round % 8 + 1);
        blow(fuse, round % 3 != 0, round % 8 < 4 ? "INT" : fuse);
        advanceTo(now + 100);
        status();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& client : clients) {
        client.join();
    }
    running = false;
    output.join();
    server.stop();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(answered, 6 * 40);
    EXPECT_GT(outputCycles, 0);
}

} // namespace
