/*
 * Exchanges packets between the bridge and peers in network namespaces of their own, so multicast
 * and broadcast cross an interface as they would on a network. One test runs Node sender scripts
 * as child processes and checks the merged frame and the counts; the other has listener threads
 * collect ArtPollReply packets. In both, the test's own thread must keep serving while the peers
 * are active.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "base/files.h"
#include "bridge/BridgeHarness.h"
#include "bridge/BridgePackets.h"
#include "bridge/NodeSenders.h"
#include "bridge/PeerNamespace.h"

namespace {

class BridgePeersTest : public BridgeTest {
protected:
    // Runs a sender script in `peer` while serving the bridge,
    // until `done` holds and the script has ended.
    void runSender(const PeerNamespace& peer, const std::vector<std::string>& args, const std::function<bool()>& done) {
        // The first argument names the script and also its output file; the others are passed to
        // the script unchanged.
        std::vector<std::string> argv = {NodeProgram(), NODE_SENDERS_DIR + "/" + args[0]};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        std::string output = media.file("logs/" + args[0] + ".txt");
        pid_t child = peer.start(argv, output);
        ASSERT_GT(child, 0);
        serveUntil(done, 10000);
        EXPECT_EQ(WaitForChild(child, 20), 0) << GetFileContents(output);
        // `done` may hold at the first packet, after which the rest wait in the socket while the
        // child finishes. Without this last drain the exact counts in the tests would come up
        // short.
        serveQueued();
    }
};

// sacn numbers its packets as the standard says; none of them may count as
// lost. (The daemon's own test takes these senders, and dmxnet, through to
// an output.)
TEST_F(BridgePeersTest, SacnReachesTheFrameByMulticastAndUnicastInSequence) {
    REQUIRE_NET_NAMESPACE(ns);
    REQUIRE_NODE_SENDERS();
    PeerNamespace peer("s", "10.231.0.1/24", "10.231.0.2/24");
    ASSERT_TRUE(peer.ok());
    writeUniverses(UniversesJson({{1, 1, 512, 0}, {2, 513, 512, 1}}));
    start();

    // The script receives the universe and the seed of the pattern; a third argument is the
    // address for unicast.
    runSender(peer, {"send_sacn.js", "1", "11"}, [] { return packets("1") > 0; });
    EXPECT_EQ(frameChannels(0, 512), Pattern(512, 11)) << "multicast to 239.255.0.1";
    runSender(peer, {"send_sacn.js", "2", "22", "10.231.0.1"}, [] { return packets("2") > 0; });
    EXPECT_EQ(frameChannels(512, 512), Pattern(512, 22)) << "unicast";
    for (const char* universe : {"1", "2"}) {
        SCOPED_TRACE(universe);
        // Five packets of 512 channels make 2560 bytes. The wait ended at the first packet, so
        // this also relies on the drain in runSender.
        EXPECT_EQ(count(universe, "packetsReceived"), "5");
        EXPECT_EQ(count(universe, "bytesReceived"), "2560");
        EXPECT_EQ(count(universe, "errors"), "0");
    }
}

// Art-Net replies that one poller heard, each as (address named, name).
struct HeardReplies {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> replies;
};

// Listens on the Art-Net port inside `peer` for `ms`, keeping every
// ArtPollReply; with `poll` it first broadcasts an ArtPoll on its network.
std::thread listenForReplies(const PeerNamespace& peer, HeardReplies& heard, const char* pollBroadcast, int ms) {
    // Copied into a string that the thread owns; null becomes empty and means listening without a
    // poll.
    std::string broadcast = pollBroadcast ? pollBroadcast : "";
    return peer.inside([&heard, broadcast, ms] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Without this option the kernel refuses to send to a broadcast address.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(6454);
        // Bound before the poll goes out, so that a quick reply already finds the socket.
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (!broadcast.empty()) {
            Bytes poll = ArtPoll();
            sockaddr_in to = local;
            inet_pton(AF_INET, broadcast.c_str(), &to.sin_addr);
            sendto(fd, poll.data(), poll.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        uint64_t deadline = GetTimeMS() + ms;
        while (GetTimeMS() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting 20 ms at a time lets the loop notice its deadline when no packet comes.
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            uint8_t reply[1500];
            ssize_t n = recv(fd, reply, sizeof(reply), 0);
            // Keeps packets of reply size with opcode 0x2100, low byte first. Other Art-Net
            // traffic, such as the 14-byte poll, is passed over.
            if (n == 240 && reply[8] == 0x00 && reply[9] == 0x21) {
                char address[INET_ADDRSTRLEN];
                // Bytes 10 to 13 hold the address in network order, and the null-terminated short
                // name starts at byte 26.
                inet_ntop(AF_INET, reply + 10, address, sizeof(address));
                std::lock_guard<std::mutex> guard(heard.lock);
                heard.replies.emplace_back(address, reinterpret_cast<char*>(reply + 26));
            }
        }
        close(fd);
    });
}

TEST_F(BridgePeersTest, ArtPollIsAnsweredOnEveryInterfaceWithThatInterfacesAddress) {
    REQUIRE_NET_NAMESPACE(ns);
    PeerNamespace first("a", "10.232.1.1/24", "10.232.1.2/24");
    PeerNamespace second("b", "10.232.2.1/24", "10.232.2.2/24");
    // USB gadget links are left out.
    PeerNamespace usb("c", "10.232.3.1/24", "10.232.3.2/24", "usb0");
    ASSERT_TRUE(first.ok() && second.ok() && usb.ok());
    writeUniverses(UniversesJson({{1, 1, 512, 2}}));
    start();

    HeardReplies heardFirst, heardSecond, heardUsb;
    // This peer sends no poll. It hears a reply only if the bridge answers on its network as well
    // as on the poller's.
    std::thread bystander = listenForReplies(second, heardSecond, nullptr, 1500);
    std::thread usbBystander = listenForReplies(usb, heardUsb, nullptr, 1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both listen before the poll
    std::thread poller = listenForReplies(first, heardFirst, "10.232.1.255", 1400);
    // Replies come out of the serving loop, so it runs for as long as the listeners do; the false
    // condition keeps it from ending early.
    serveUntil([] { return false; }, 1500);
    poller.join();
    bystander.join();
    usbBystander.join();

    using Reply = std::pair<std::string, std::string>;
    // Comparing the whole list also rules out a second reply and one that names another
    // interface's address.
    EXPECT_EQ(heardFirst.replies, (std::vector<Reply>{{"10.232.1.1", "VYR"}}));
    EXPECT_EQ(heardSecond.replies, (std::vector<Reply>{{"10.232.2.1", "VYR"}}));
    EXPECT_TRUE(heardUsb.replies.empty());
}

} // namespace
