/*
 * Finds the receiver cards on an interface by asking for one index after another and listening for
 * replies on a second socket. Each index gets a detect frame and a fixed time window, and the
 * first index without a valid reply ends the search. The result holds one receiver per answering
 * index and the highest major firmware version seen. The caller's socket only sends, so it must
 * already be bound to the same interface.
 */
#include "channeloutput/ColorLight-5a-75/ColorLightDetector.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/UniqueFd.h"
#include "base/log.h"
#include "base/warnings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Together these bound the search: a window runs to its end even after a reply, so 3 cards take
// about 4 * 300 ms = 1.2 s, and 32 cards about 9.6 s.
constexpr int MAX_RECEIVERS = 32;
constexpr auto REPLY_WINDOW = std::chrono::milliseconds(300);

// A packet socket for detect replies on `interface`. Replies go to the
// address the detect frame came from, which is no interface's own, so the
// socket holds the interface in promiscuous mode; the kernel ends that with
// the socket.
UniqueFd OpenReplySocket(const std::string& interface) {
    // The protocol makes the kernel pass on only frames with the reply EtherType, in network byte
    // order as packet sockets expect.
    UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ColorLightFrames::REPLY_ETHERTYPE)));
    if (!fd.valid()) {
        LogErr(Loggers::ChannelOut, "Unable to open receive socket: %s\n", strerror(errno));
        return fd;
    }
    const unsigned int index = if_nametoindex(interface.c_str());
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = static_cast<int>(index);
    promiscuous.mr_type = PACKET_MR_PROMISC;
    const int reuse = 1;
    // The index is tested first, so an unknown interface fails before an option is set with index
    // 0.
    if (index == 0 || setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof(promiscuous)) != 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        LogErr(Loggers::ChannelOut, "Unable to set receive socket options on %s: %s\n", interface.c_str(),
               strerror(errno));
        return UniqueFd();
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ColorLightFrames::REPLY_ETHERTYPE);
    address.sll_ifindex = static_cast<int>(index);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LogErr(Loggers::ChannelOut, "Unable to bind receive socket to %s: %s\n", interface.c_str(), strerror(errno));
        return UniqueFd();
    }
    return fd;
}

void LogReceiver(int index, const ColorLightFrames::Receiver& card, const uint8_t* frame, size_t received) {
    LogDebug(Loggers::ChannelOut, "Response received from receiver id %d\n", index);
    // The test avoids formatting a dump that would not be logged.
    if (WillLog(LOG_DEBUG, Loggers::ChannelOut)) {
        HexDump("DiscoverResponse", frame, static_cast<int>(received), Loggers::ChannelOut);
    }
    LogInfo(Loggers::ChannelOut, "Found Receiver #%d:\n", card.number);
    LogInfo(Loggers::ChannelOut, "- Firmware Version    : v%d.%d\n", card.firmwareMajor, card.firmwareMinor);
    LogInfo(Loggers::ChannelOut, "- Cabinet Size (WxH)  : %dx%d\n", card.width, card.height);
    LogInfo(Loggers::ChannelOut, "- Uptime              : %ums\n", card.uptimeMs);
    LogInfo(Loggers::ChannelOut, "- Packets             : %u\n", card.packets);
}

} // namespace

// Blocks for the whole search. If the reply socket cannot be set up, it returns the empty result
// at once, without the warning about missing cards.
ColorLightDetection DetectColorLightReceivers(int sendFd, const std::string& interface) {
    ColorLightDetection found;
    // Opened before the first detect frame goes out, so that a quick reply is not missed.
    UniqueFd replies = OpenReplySocket(interface);
    if (!replies.valid()) {
        return found;
    }
    LogInfo(Loggers::ChannelOut, "Searching for ColorLight receivers\n");
    for (int index = 0; index < MAX_RECEIVERS; index++) {
        const ColorLightFrames::DetectFrame detect = ColorLightFrames::Detect(static_cast<uint8_t>(index));
        if (send(sendFd, detect.data(), detect.size(), 0) < 0) {
            LogErr(Loggers::ChannelOut, "Unable to send a detect frame on %s: %s\n", interface.c_str(),
                   strerror(errno));
            break;
        }
        // The window is fixed from the detect frame on: traffic that keeps
        // arriving must not hold detection open.
        const Clock::time_point end = Clock::now() + REPLY_WINDOW;
        bool replied = false;
        // The wait shrinks with the time used: after a frame 40 ms into the window, the next poll
        // waits at most 260 ms. Whatever arrives, the loop ends when less than a whole millisecond
        // is left.
        for (auto left = REPLY_WINDOW; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())) {
            pollfd ready = {replies.get(), POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;  // the window is over, or a signal cut the wait short
            }
            uint8_t frame[ColorLightFrames::REPLY_READ];
            // With MSG_TRUNC the return value is the frame's real length, even beyond the buffer.
            // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking past the window.
            const ssize_t length = recv(replies.get(), frame, sizeof(frame), MSG_TRUNC | MSG_DONTWAIT);
            if (length <= 0) {
                continue;
            }
            // Only this many bytes are really in the buffer; the parser gets the full length
            // separately.
            const size_t received = std::min(static_cast<size_t>(length), sizeof(frame));
            const auto card = ColorLightFrames::ParseDetectReply(frame, received, static_cast<size_t>(length));
            if (!card) {
                continue;
            }
            LogReceiver(index, *card, frame, received);
            found.highestFirmware = std::max(found.highestFirmware, card->firmwareMajor);
            // Further replies to the same index replace the stored card instead of adding one, so
            // the list counts answering indexes, not replies. The highest firmware still covers
            // each valid reply.
            if (!replied) {
                found.receivers.push_back(*card);
                replied = true;
            } else {
                found.receivers.back() = *card;
            }
        }
        // If indexes 0 to 2 answer and 3 stays silent, the search ends with 3 receivers and does
        // not try 4.
        if (!replied) {
            break;
        }
    }
    // Also reached when the very first detect frame could not be sent.
    if (found.receivers.empty()) {
        WarningHolder::AddWarning("ColorLight: No receiver cards were detected on interface " + interface);
        LogWarn(Loggers::ChannelOut, "WARNING: No ColorLight receiver cards were discovered\n");
    } else {
        LogInfo(Loggers::ChannelOut, "Found %d ColorLight receiver(s)\n", static_cast<int>(found.receivers.size()));
    }
    return found;
}
