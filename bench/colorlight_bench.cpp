// Cost of a ColorLight frame: the mapping of PrepData and the sendmmsg of
// its brightness and 512 row frames (8 outputs x 8 panels of 64 x 32: 256
// rows of 512 pixels, each in a piece of 497 and one of 15), plus
// the display frame of SendData, on one end of a veth pair in a network
// namespace of its own; the far end counts what arrives. For comparison, a
// bare sendmmsg of the same 513 frames from a prepared list. Then the output
// runs at 40 frames a second for a while: packets per second that arrive and
// frames slower than the 21 ms the sender allows.
// Target: p99 under 1.5 ms per frame. Needs root.
//
//   colorlight_bench [--frames N] [--seconds S]

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/core/NetNamespace.h"
#include "../tests/support/TempMediaDir.h"
#include "BenchStats.h"
#include "PluginManager.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int OUTPUTS = 8;
constexpr int CHAIN = 8;
constexpr int PANEL_WIDTH = 64;
constexpr int PANEL_HEIGHT = 32;
constexpr int ROWS = OUTPUTS * PANEL_HEIGHT;
constexpr int ROW_BYTES = CHAIN * PANEL_WIDTH * 3;
constexpr int PIECE_BYTES = 497 * 3;  // a row goes out in pieces of at most 497 pixels
constexpr double FPS = 40.0;

Json::Value Entry(const std::string& interface) {
    Json::Value entry;
    entry["type"] = "ColorLight5a75";
    entry["startChannel"] = 1;
    entry["interface"] = interface;
    entry["panelWidth"] = PANEL_WIDTH;
    entry["panelHeight"] = PANEL_HEIGHT;
    entry["cfgVersion"] = 2;
    entry["gamma"] = "2.2";
    for (int o = 0; o < OUTPUTS; o++) {
        for (int n = 0; n < CHAIN; n++) {
            Json::Value panel;
            panel["outputNumber"] = o;
            panel["panelNumber"] = n;
            panel["orientation"] = n % 2 ? "U" : "N";
            panel["xOffset"] = n * PANEL_WIDTH;
            panel["yOffset"] = o * PANEL_HEIGHT;
            entry["panels"].append(panel);
        }
    }
    return entry;
}

// Counts the frames that reach an interface without reading them.
class ArrivalCounter {
public:
    explicit ArrivalCounter(const std::string& interface) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~ArrivalCounter() { close(fd); }
    // Frames since the last call, read or dropped by the full socket.
    uint64_t take() {
        tpacket_stats stats{};
        socklen_t length = sizeof(stats);
        getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
        return stats.tp_packets;
    }

private:
    int fd = -1;
};

void Report(const char* what, const std::vector<double>& us) {
    printf("%-44s p50 %7.1f us   p99 %7.1f us   max %7.1f us\n", what, Percentile(us, 0.5), Percentile(us, 0.99),
           Percentile(us, 1.0));
}

// The same 513 frames as one prepared list, sent with sendmmsg alone.
std::vector<double> BareSendmmsg(const std::string& interface, int frames) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    std::vector<uint8_t> data(size_t(ROWS) * (2 * 21 + ROW_BYTES) + 77, 0x5a);
    std::vector<iovec> vectors;
    vectors.push_back({data.data(), 77});
    size_t at = 77;
    for (int r = 0; r < ROWS; r++) {
        for (int offset = 0; offset < ROW_BYTES; offset += PIECE_BYTES) {
            const size_t length = 21 + std::min(PIECE_BYTES, ROW_BYTES - offset);
            vectors.push_back({data.data() + at, length});
            at += length;
        }
    }
    std::vector<mmsghdr> messages(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) {
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::vector<double> us;
    for (int f = 0; f < frames; f++) {
        const auto start = Clock::now();
        for (size_t sent = 0; sent < messages.size();) {
            const int n = sendmmsg(fd, messages.data() + sent, messages.size() - sent, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
                fprintf(stderr, "sendmmsg: %s\n", strerror(errno));
                exit(1);
            }
            sent += n > 0 ? size_t(n) : 0;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    return us;
}

} // namespace

int main(int argc, char** argv) {
    int frames = 2000;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--frames") == 0) {
            frames = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--seconds") == 0) {
            seconds = atoi(argv[i + 1]);
        }
    }
    NetNamespace ns;
    if (!ns.active() ||
        !NetNamespace::ip({"link", "add", "clbench", "type", "veth", "peer", "name", "clcards"}) ||
        !NetNamespace::ip({"link", "set", "clcards", "up"}) || !NetNamespace::ip({"link", "set", "clbench", "up"})) {
        fprintf(stderr, "needs root and network namespaces for a veth pair\n");
        return 1;
    }
    TempMediaDir sysroot;  // a fixture tree for the link's state and speed
    std::filesystem::create_directories(sysroot.file("sys/class/net/clbench"));
    sysroot.write("sys/class/net/clbench/operstate", "up\n");
    sysroot.write("sys/class/net/clbench/speed", "1000\n");
    setenv("VYR_SYSROOT", sysroot.path().c_str(), 1);
    SetSetting("ColorlightFirmwareVersion", 12);
    SetLogLevelComplex("warn");

    auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("ColorLight5a75", "vyr-co-ColorLight5a75"));
    if (!plugin) {
        fprintf(stderr, "the ColorLight plug-in is not built\n");
        return 1;
    }
    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 0));
    if (!output->Init(Entry("clbench"))) {
        fprintf(stderr, "the output did not start\n");
        return 1;
    }
    std::vector<uint8_t> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    for (uint32_t c = 0; c < output->GetChannelCount(); c++) {
        channels[c] = static_cast<uint8_t>(c * 7);
    }
    ArrivalCounter arrivals("clcards");
    const int rowFrames = ROWS * ((ROW_BYTES + PIECE_BYTES - 1) / PIECE_BYTES);
    printf("%d outputs x %d panels of %dx%d: %d row frames, %zu channels\n", OUTPUTS, CHAIN, PANEL_WIDTH, PANEL_HEIGHT,
           rowFrames, size_t(output->GetChannelCount()));

    std::vector<double> us;
    for (int f = 0; f < frames; f++) {
        channels[f % 1000] ^= 1;
        const auto start = Clock::now();
        output->PrepData(channels.data());
        output->SendData(channels.data());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Report("mapping + sendmmsg (PrepData + SendData)", us);
    Report("bare sendmmsg of the same 513 frames", BareSendmmsg("clbench", frames));

    arrivals.take();  // counts from here
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / FPS));
    const int total = static_cast<int>(seconds * FPS);
    int slow = 0;
    std::vector<double> held;
    auto next = Clock::now();
    const auto start = next;
    for (int f = 0; f < total; f++) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        output->PrepData(channels.data());
        output->SendData(channels.data());
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        held.push_back(took);
        slow += took > 21000.0;
        next += period;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t arrived = arrivals.take();
    printf("at %.0f fps for %d s: %.0f packets/s arrived (%d frames x %d packets), %d frames over 21 ms\n", FPS,
           seconds, arrived / elapsed, total, rowFrames + 2, slow);
    Report("  per frame at 40 fps", held);
    output->Close();
    return 0;
}
