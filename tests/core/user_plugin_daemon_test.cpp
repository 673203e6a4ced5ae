/*
 * Runs the real daemon in its own network namespace with one plug-in and checks both ways into
 * that plug-in: an HTTP route and a packet on the sync port. The plug-in folder is set up before
 * the daemon starts, and the log must announce the main loop before the first request. The route's
 * answer is read once empty, then polled until the sent packet shows up, and the stop command ends
 * the run with status 0.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "NetNamespace.h"
#include "base/files.h"
#include "http/HttpClient.h"
#include "support/DaemonProcess.h"
#include "support/RequireCapability.h"

namespace {

// The API server's and the multi-system sync's default ports; the daemon
// has them to itself in a network namespace of its own.
constexpr int API_PORT = 32322;
constexpr int SYNC_PORT = 32320;

// A plug-in packet of the multi-system sync, as another system sends it.
bool sendPluginPacket(const std::string& payload) {
    // Four tag bytes, the single byte 11, then the payload without a length or terminator: "lights
    // up" makes 4 + 1 + 9 = 14 bytes.
    std::string packet = std::string("VYRS") + char(11) + payload;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SYNC_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For a datagram a full count means that the system took the packet, not that the daemon has
    // handled it, so the test has to poll for the effect.
    bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                static_cast<ssize_t>(packet.size());
    close(fd);
    return sent;
}

// Points VYR_PLUGIN_DIR at a folder for the life of the object.
class PluginFolder {
public:
    // Has to be built before the daemon starts, because a running process does not see later
    // changes to this one's environment.
    explicit PluginFolder(const std::string& path) : path(path) {
        std::filesystem::create_directories(path);
        setenv("VYR_PLUGIN_DIR", path.c_str(), 1);
    }
    ~PluginFolder() { unsetenv("VYR_PLUGIN_DIR"); }
    // A copy's destructor would unset the variable while the first object still relies on it.
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const std::string path;
};

TEST(UserPluginDaemon, PluginRouteAnswersAndSyncPacketsReachThePlugin) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    REQUIRE_CAPABILITY(FileExists(VYR_BIN_DIR "/vyrd"), "needs the daemon built in " VYR_BIN_DIR);
    TempMediaDir media;
    PluginFolder plugins(media.file("plugins"));
    std::filesystem::create_symlink(VYR_BIN_DIR "/../test-plugins/vyr-plugin-TestPlugin.so",
                                    plugins.path + "/vyr-plugin-TestPlugin.so");

    DaemonProcess daemon(media);
    daemon.start({"-f", "--log-level", "info"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    EXPECT_TRUE(daemon.waitForLog("Loaded plug-in TestPlugin from " + plugins.path)) << daemon.log();

    const std::string url = LocalUrl(API_PORT, "/vyrd/plugin/TestPlugin/syncData");
    HttpReply reply = HttpRequest("GET", url);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, R"({"packets":[]})");

    ASSERT_TRUE(sendPluginPacket("lights up"));
    // Waits up to 100 times 50 ms, about 5 s, and stops at the first reply that differs from the
    // empty list.
    for (int i = 0; i < 100 && reply.body == R"({"packets":[]})"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = HttpRequest("GET", url);
    }
    EXPECT_EQ(reply.body, R"({"packets":["lights up"]})");
    const std::string stats = HttpRequest("GET", LocalUrl(API_PORT, "/vyrd/multiSyncStats")).body;
    EXPECT_NE(stats.find("\"pluginData\":1"), std::string::npos) << stats;

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
