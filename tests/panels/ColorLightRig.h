// What the ColorLight tests stand on: the far end of a veth pair, where a
// packet capture takes every frame the output sends and a fake receiver card
// answers detect frames, and a decoder written from the cards' frame format
// alone that turns captured frames back into the images the cards show.

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace panels {

// The promiscuity count of `interface` in the calling thread's network
// namespace, as `ip -d link` shows it; -1 when it cannot be read.
inline int Promiscuity(const std::string& interface) {
    char path[] = "/tmp/vyr-iplink-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) {
        return -1;
    }
    const std::string ipTool = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    std::vector<std::string> args = {ipTool, "-d", "-o", "link", "show", "dev", interface};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t child = -1;
    int status = 0;
    const bool ran = posix_spawn(&child, ipTool.c_str(), &actions, nullptr, argv.data(), nullptr) == 0 &&
                     waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    const std::string shown = text.str();
    const size_t at = shown.find("promiscuity ");
    return ran && at != std::string::npos ? atoi(shown.c_str() + at + 12) : -1;
}

// One receiver card as its detect reply describes it.
struct FakeReceiver {
    int firmwareMajor;
    int firmwareMinor;
};

// The far end of the output's link: records every frame that arrives and
// answers the detect frames of the receivers it plays. With `noise` it also
// sends a stream of frames the output's detection must ignore.
class CardPeer {
public:
    CardPeer(const std::string& interface, std::vector<FakeReceiver> cards, std::string watched = "",
             bool noise = false)
        : cards(std::move(cards)), watched(std::move(watched)) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const int buffer = 64 << 20;  // a whole run of frames, read or not
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        ok_ = fd >= 0 && address.sll_ifindex > 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        reader = std::thread([this] { run(); });
        if (noise) {
            noiseThread = std::thread([this] { sendNoise(); });
        }
    }
    ~CardPeer() {
        stop = true;
        reader.join();
        if (noiseThread.joinable()) {
            noiseThread.join();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    CardPeer(const CardPeer&) = delete;
    CardPeer& operator=(const CardPeer&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::vector<uint8_t>> frames() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        received.clear();
    }
    // The receiver indexes asked for, in order.
    std::vector<int> detectIndexes() const {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
    // The watched interface's promiscuity whenever a detect frame came.
    std::vector<int> promiscuityWhileDetecting() const {
        std::lock_guard<std::mutex> lock(mutex);
        return promiscuity;
    }
    size_t noiseSent() const { return noiseFrames; }
    void stopNoise() { noiseStop = true; }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            sockaddr_ll from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + n);
            if (frame.size() > 16 && frame[12] == 0x07) {
                answer(frame[16]);
            }
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(frame));
        }
    }

    void answer(int index) {
        const int promiscuous = watched.empty() ? -1 : Promiscuity(watched);
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(index);
            promiscuity.push_back(promiscuous);
        }
        if (index >= static_cast<int>(cards.size())) {
            return;
        }
        // Replies go to the address the detect frame came from, no
        // interface's own.
        std::vector<uint8_t> reply(1100, 0);
        const uint8_t host[6] = {0x22, 0x22, 0x33, 0x44, 0x55, 0x66};
        const uint8_t card[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        memcpy(reply.data(), host, 6);
        memcpy(reply.data() + 6, card, 6);
        reply[12] = 0x08;
        reply[13] = 0x05;
        reply[15] = static_cast<uint8_t>(cards[index].firmwareMajor);
        reply[16] = static_cast<uint8_t>(cards[index].firmwareMinor);
        reply[34] = 0;
        reply[35] = 128;
        reply[37] = 64;
        reply[54] = 42;
        reply[62] = 7;
        reply[98] = static_cast<uint8_t>(index);
        send(fd, reply.data(), reply.size(), 0);
    }

    // Frames of the replies' EtherType that are no reply, back to back.
    void sendNoise() {
        std::vector<uint8_t> frame(1100, 0);
        memset(frame.data(), 0xff, 6);
        frame[12] = 0x08;
        frame[13] = 0x05;
        while (!stop && !noiseStop) {
            send(fd, frame.data(), frame.size(), 0);
            noiseFrames++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const std::vector<FakeReceiver> cards;
    const std::string watched;
    int fd = -1;
    bool ok_ = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> noiseStop{false};
    std::atomic<size_t> noiseFrames{0};
    mutable std::mutex mutex;
    std::vector<std::vector<uint8_t>> received;
    std::vector<int> asked;
    std::vector<int> promiscuity;
    std::thread reader;
    std::thread noiseThread;
};

// A row frame's piece: its first pixel and pixel count.
struct RowPiece {
    int firstPixel;
    int pixelCount;
    bool operator==(const RowPiece&) const = default;
};

// One image the cards were told to show: the rows received since the last
// brightness frame, and the frames around them.
struct CardImage {
    std::vector<uint8_t> rows;  // row after row, `rowSize` bytes each
    std::vector<std::vector<RowPiece>> pieces;  // per row, as received
    int brightnessFrames = 0;
    int brightnessLevel = -1;
    int displayFrames = 0;
    int displayLevel = -1;
    bool wellFormed = true;  // every frame had the length and fields of its kind
};

// The images in `frames`: brightness frames begin one (an image the next
// one begins before a display frame is never shown), display frames end it.
inline std::vector<CardImage> DecodeCardImages(const std::vector<std::vector<uint8_t>>& frames, int rowCount,
                                               int rowSize) {
    std::vector<CardImage> images;
    bool displayed = true;
    int lastKind = -1;
    for (const std::vector<uint8_t>& f : frames) {
        if (f.size() < 14) {
            continue;
        }
        const int kind = f[12];
        if (kind == 0x0A) {
            if (lastKind != 0x0A) {
                images.emplace_back();
                images.back().rows.assign(size_t(rowCount) * rowSize, 0);
                images.back().pieces.assign(rowCount, {});
                displayed = false;
            }
            CardImage& image = images.back();
            image.brightnessFrames++;
            image.wellFormed &= f.size() >= 60 && f[13] == f[14] && f[14] == f[15] && f[16] == 0xFF;
            image.brightnessLevel = f[13];
        } else if (kind == 0x55 && !images.empty() && !displayed) {
            CardImage& image = images.back();
            const int row = f[13] << 8 | f[14];
            const int first = f[15] << 8 | f[16];
            const int count = f[17] << 8 | f[18];
            const bool fits = row < rowCount && count <= 497 && f.size() == 21 + size_t(count) * 3 &&
                              (first + count) * 3 <= rowSize && f[19] == 0x08 && f[20] == 0x88;
            image.wellFormed &= fits;
            if (fits) {
                memcpy(image.rows.data() + size_t(row) * rowSize + size_t(first) * 3, f.data() + 21,
                       size_t(count) * 3);
                image.pieces[row].push_back({first, count});
            }
        } else if (kind == 0x01 && f[13] == 0x07 && !images.empty()) {
            CardImage& image = images.back();
            image.displayFrames++;
            image.wellFormed &= f.size() == 112 && f[36] == 0x05 && f[35] == f[38] && f[38] == f[39] &&
                                f[39] == f[40];
            image.displayLevel = f[35];
            displayed = true;
        }
        lastKind = kind;
    }
    return images;
}

// A panel as a test configures it.
struct TestPanel {
    int output;
    int number;
    std::string orientation;
    int xOffset;
    int yOffset;
    std::string colorOrder = "";
};

// What a ColorLight entry asks for, and what its cards must show.
struct TestLayout {
    int panelWidth;
    int panelHeight;
    std::vector<TestPanel> panels;
    bool legacy = true;  // no "cfgVersion"
    std::string colorOrder = "RGB";
    int invertedData = 0;

    int outputs() const {
        int highest = 0;
        for (const TestPanel& p : panels) highest = std::max(highest, p.output);
        return highest + 1;
    }
    int chain() const {
        int highest = 0;
        for (const TestPanel& p : panels) highest = std::max(highest, p.number);
        return highest + 1;
    }
    int rowCount() const { return outputs() * panelHeight; }
    int rowSize() const { return chain() * panelWidth * 3; }

    // Orientation as laid out: legacy layouts named the turns the other way.
    char laidOut(const TestPanel& p) const {
        char o = p.orientation.empty() ? 'N' : p.orientation[0];
        if (legacy) {
            const char* from = "NULR";
            const char* to = "UNRL";
            const char* at = strchr(from, o);
            o = at ? to[at - from] : o;
        }
        return o;
    }
    bool sideways(const TestPanel& p) const { return laidOut(p) == 'L' || laidOut(p) == 'R'; }
    int width() const {
        int w = 0;
        for (const TestPanel& p : panels) w = std::max(w, p.xOffset + (sideways(p) ? panelHeight : panelWidth));
        return w;
    }
    int height() const {
        int h = 0;
        for (const TestPanel& p : panels) h = std::max(h, p.yOffset + (sideways(p) ? panelWidth : panelHeight));
        return h;
    }

    Json::Value entry(const std::string& interface) const {
        Json::Value e;
        e["type"] = "LEDPanelMatrix";
        e["subType"] = "ColorLight5a75";
        e["enabled"] = 1;
        e["startChannel"] = 1;
        e["channelCount"] = 3;
        e["interface"] = interface;
        e["panelWidth"] = panelWidth;
        e["panelHeight"] = panelHeight;
        e["colorOrder"] = colorOrder;
        e["invertedData"] = invertedData;
        if (!legacy) {
            e["cfgVersion"] = 2;
        }
        for (const TestPanel& p : panels) {
            Json::Value panel;
            panel["outputNumber"] = p.output;
            panel["panelNumber"] = p.number;
            panel["orientation"] = p.orientation;
            panel["xOffset"] = p.xOffset;
            panel["yOffset"] = p.yOffset;
            panel["colorOrder"] = p.colorOrder;
            e["panels"].append(panel);
        }
        return e;
    }

    // The cards' rows for channel values `value(channel)` (0-based from the
    // entry's first channel), each byte through `gamma`.
    std::vector<uint8_t> expectedRows(const std::function<uint8_t(uint32_t)>& value,
                                      const std::function<uint8_t(uint8_t)>& gamma) const {
        std::vector<uint8_t> rows(size_t(rowCount()) * rowSize(), 0);
        const int w = width();
        const int h = height();
        for (const TestPanel& p : panels) {
            const int slot = legacy ? p.number : chain() - 1 - p.number;
            const std::string order = p.colorOrder.empty() ? colorOrder : p.colorOrder;
            for (int y = 0; y < panelHeight; y++) {
                for (int x = 0; x < panelWidth; x++) {
                    int mx = x;
                    int my = y;
                    switch (laidOut(p)) {
                    case 'U': mx = panelWidth - 1 - x; my = panelHeight - 1 - y; break;
                    case 'L': mx = y; my = panelWidth - 1 - x; break;
                    case 'R': mx = panelHeight - 1 - y; my = x; break;
                    default: break;
                    }
                    mx += p.xOffset;
                    my += p.yOffset;
                    if (invertedData) {
                        my = h - 1 - my;
                    }
                    const uint32_t node = uint32_t(my * w + mx) * 3;
                    uint8_t* out = rows.data() + size_t(p.output * panelHeight + y) * rowSize() +
                                   size_t(slot) * panelWidth * 3 + size_t(x) * 3;
                    for (int c = 0; c < 3; c++) {
                        const char colour = "RGB"[c];
                        const uint32_t channel = node + uint32_t(order.find(colour));
                        out[c] = gamma(value(channel));
                    }
                }
            }
        }
        return rows;
    }
};

} // namespace panels
