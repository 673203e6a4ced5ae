#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/MultiSync.h"
#include "NetNamespace.h"
#include "base/settings.h"
#include "base/timeutil.h"
#include "support/FreeUdpPort.h"
#include "support/TempMediaDir.h"

namespace {

// Settings for one test through the media directory's settings file; emptied
// again at the end so that later tests start from the defaults.
class TestSettings {
public:
    // Settings take effect here, so an instance has to stand before the Init that reads them.
    // Values are written between quotes without escaping and must not contain a quote themselves.
    explicit TestSettings(const std::map<std::string, std::string>& values) {
        std::string text;
        for (const auto& [key, value] : values) {
            text += key + " = \"" + value + "\"\n";
        }
        media.write("settings", text);
        LoadSettings("vyrd");
    }
    // Declared before the MultiSync in the tests, an instance is destroyed after it, so the
    // settings do not change under a running object. The directory member still exists while this
    // body writes to it.
    ~TestSettings() {
        media.write("settings", "");
        LoadSettings("vyrd");
    }

private:
    TempMediaDir media;
};

// Takes a numeric IPv4 address, since inet_pton resolves no names, and the port in host byte
// order.
sockaddr_in endpoint(const char* address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// Packets written byte by byte after the documented format, independently
// of the daemon's own encoder.
struct Bytes {
    // The methods append and return the object, so a packet reads as one chain in the order of its
    // fields.
    std::vector<uint8_t> b;
    Bytes& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first: 400 is 0x0190 and becomes 90 01.
    Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    // Built from two u16, low half first, so 120 becomes 78 00 00 00.
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Copies the bit pattern instead of converting the value: 2.5 is 0x40200000 and goes out as 00
    // 00 20 40. It also lets a test send a NaN.
    Bytes& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    // A 16-bit length and then the characters, with no terminator: "host" becomes 04 00 and four
    // bytes.
    Bytes& text(const std::string& s) { return u16(s.size()).raw(s); }
};

// The header is five bytes, the magic and the type; a packet of type 9 consists of nothing else.
Bytes packet(uint8_t type) {
    return Bytes().raw("VYRS").u8(type);
}

// Bit 0 of `flags` asks the receiver for an answer. The texts after the mode are host name, uuid,
// version and platform, in that order.
Bytes ping(uint8_t flags, const std::string& hostname) {
    return packet(10).u8(flags).u8(PLAYER_MODE).text(hostname).text("uuid-peer").text("9.9").text("Linux");
}

// A system at another address on this machine, with a UDP socket of its own.
class UdpPeer {
public:
    UdpPeer(const char* address, int port) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int on = 1;
        // Has to be set before bind. MultiSync uses the same port on this machine, and Linux lets
        // two UDP sockets overlap there only when both allow it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        sockaddr_in local = endpoint(address, port);
        // The outcome is stored for the test to assert, as ASSERT macros cannot be used in a
        // constructor.
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    ~UdpPeer() { close(fd); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // A failed ASSERT in here marks the test as failed but leaves just this helper; the test
    // itself runs on.
    void send(const Bytes& bytes, const char* address, int port) const {
        sockaddr_in to = endpoint(address, port);
        ASSERT_EQ(sendto(fd, bytes.b.data(), bytes.b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.b.size()));
    }
    std::optional<std::vector<uint8_t>> receive(int timeoutMs) const {
        pollfd wait{fd, POLLIN, 0};
        // No value means that nothing arrived in time or poll failed. A failed recv gives an empty
        // vector instead, so the two can be told apart.
        if (poll(&wait, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        // A longer datagram would be cut to this size, as recv drops the rest.
        std::vector<uint8_t> data(4096);
        ssize_t n = recv(fd, data.data(), data.size(), 0);
        data.resize(n < 0 ? 0 : n);
        return data;
    }

    const int fd;
    bool bound = false;
};

// Serves the sync socket as the main loop does until `done` holds; false
// after five seconds without it.
bool serveUntil(MultiSync& sync, const std::function<bool()>& done) {
    uint64_t deadline = GetTimeMS() + 5000;
    // The condition is checked before anything is read, so packets still waiting stay in the
    // socket once it holds.
    while (!done()) {
        if (GetTimeMS() > deadline) {
            return false;
        }
        pollfd wait{sync.GetControlSock(), POLLIN, 0};
        // Waits 50 ms at most, so the condition and the deadline are looked at again even when
        // nothing arrives. ProcessControlPacket is then called with nothing to read, which the
        // non-blocking socket allows.
        poll(&wait, 1, 50);
        sync.ProcessControlPacket(false);
    }
    return true;
}

// The entry of `address` in a {"systems": [...]} answer; null when absent.
Json::Value findSystem(const Json::Value& systems, const std::string& address) {
    // An answer without "systems" gives a null value here and the loop does not run. Callers may
    // index the null result: a missing counter reads as 0.
    for (const Json::Value& system : systems["systems"]) {
        if (system["address"].asString() == address) {
            return system;
        }
    }
    return Json::Value();
}

constexpr const char* PEER = "127.0.0.2";

TEST(MultiSync, RemoteAnswersPingsListsPeersAndAppliesSync) {
    int port = FreeUdpPort();
    TestSettings settings({{"vyrMode", "remote"},
                           {"MultiSyncPort", std::to_string(port)},
                           {"HostName", "vyr-test"},
                           {"SystemUUID", "uuid-self"}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());
    int fd = sync.GetControlSock();
    ASSERT_GE(fd, 0);
    // The socket must not block the main loop that serves it, nor be inherited by programs the
    // daemon starts.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(sync.sendingSync());  // a remote never sends sync

    UdpPeer peer(PEER, port);
    ASSERT_TRUE(peer.bound);
    std::vector<SyncEvent> applied;
    sync.addReceiver([&](const SyncEvent& event) { applied.push_back(event); });

    // A peer asking for an answer hears who we are and gets listed.
    peer.send(ping(0x01, "peer-host"), "127.0.0.1", port);
    // The peer is listed once its ping has been handled, so this also tells when to look for the
    // answer.
    ASSERT_TRUE(serveUntil(sync, [&] { return !findSystem(sync.GetSystems(false, true), PEER).isNull(); }));
    auto answer = peer.receive(2000);
    ASSERT_TRUE(answer);
    // The answer carries flags 0, so it asks for no answer in turn and two systems do not ping
    // each other without end. Version and platform are left out of the comparison, as they depend
    // on the build and the machine.
    Bytes expectedStart = packet(10).u8(0).u8(REMOTE_MODE).text("vyr-test").text("uuid-self");
    // Guards the next line, which would read past the end of a shorter answer.
    ASSERT_GE(answer->size(), expectedStart.b.size());
    EXPECT_EQ(std::vector<uint8_t>(answer->begin(), answer->begin() + expectedStart.b.size()), expectedStart.b);
    Json::Value listed = findSystem(sync.GetSystems(false, true), PEER);
    EXPECT_EQ(listed["hostname"].asString(), "peer-host");
    EXPECT_EQ(listed["uuid"].asString(), "uuid-peer");
    EXPECT_EQ(listed["mode"].asString(), "player");
    EXPECT_FALSE(listed["local"].asBool());
    // With the first argument true the list is limited to this system's own entries, so the peer
    // is missing.
    EXPECT_TRUE(findSystem(sync.GetSystems(true, true), PEER).isNull());

    // Packets that do not fit their own fields are dropped and counted;
    // none of them reaches the receivers.
    const std::vector<Bytes> malformed = {
        Bytes().raw("XYRS").u8(4),                           // wrong magic
        Bytes().raw("VYR"),                                  // shorter than the header
        packet(99).text("show.vseq"),                        // unknown type
        packet(1).u16(50).raw("abc"),                        // name longer than the packet
        packet(4).u32(10),                                   // sync without time and name
        packet(8).f32(NAN).text("song.mp3"),                 // a time that is no time
        packet(10).u8(1).u8(2).text("host"),                 // ping without uuid, version, platform
        packet(5).text(std::string(3000, 'x')),              // larger than any packet we know
    };
    for (const Bytes& bad : malformed) {
        peer.send(bad, "127.0.0.1", port);
    }
    // Sent last, so its arrival means every packet before it was read.
    peer.send(packet(4).u32(120).f32(2.5f).text("show.vseq"), "127.0.0.1", port);
    ASSERT_TRUE(serveUntil(sync, [&] { return !applied.empty(); }));
    // Exactly one event: had a malformed packet got through, it would stand before this one.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].type, SyncPacketType::SeqSync);
    EXPECT_EQ(applied[0].filename, "show.vseq");
    EXPECT_EQ(applied[0].frame, 120u);
    EXPECT_FLOAT_EQ(applied[0].seconds, 2.5f);
    EXPECT_EQ(applied[0].sender, PEER);
    ASSERT_TRUE(sync.lastSync());
    EXPECT_EQ(sync.lastSync()->filename, "show.vseq");

    Json::Value counts = findSystem(sync.GetSyncStats(), PEER);
    // Dropped packets are charged to the address they came from, even those with a wrong magic or
    // an unknown type. The ping cut short counts here and not under "ping", which stays at 1.
    EXPECT_EQ(counts["malformed"].asUInt(), malformed.size());
    EXPECT_EQ(counts["ping"].asUInt(), 1u);
    EXPECT_EQ(counts["seqSync"].asUInt(), 1u);
    EXPECT_EQ(counts["hostname"].asString(), "peer-host");
    sync.ResetSyncStats();
    EXPECT_EQ(sync.GetSyncStats()["systems"].size(), 0u);

    // Only pings are served when asked for pings only.
    peer.send(packet(9), "127.0.0.1", port);
    peer.send(ping(0, "peer-host"), "127.0.0.1", port);
    auto pingsCounted = [&] { return findSystem(sync.GetSyncStats(), PEER)["ping"].asUInt() == 1; };
    // A loop of its own, because serveUntil passes false and would serve the other types as well.
    for (uint64_t deadline = GetTimeMS() + 5000; !pingsCounted() && GetTimeMS() < deadline;) {
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, 50);
        sync.ProcessControlPacket(true);
    }
    ASSERT_TRUE(pingsCounted());
    // The blanking packet was sent before the ping, so it has been read and counted by now; the
    // unchanged size of `applied` shows that it went no further.
    EXPECT_EQ(findSystem(sync.GetSyncStats(), PEER)["blank"].asUInt(), 1u);
    EXPECT_EQ(applied.size(), 1u);

    sync.ShutdownSync();
    EXPECT_EQ(sync.GetControlSock(), -1);
}

TEST(MultiSync, MasterSendsEachPacketToItsRemotes) {
    int port = FreeUdpPort();
    // The list has a leading space and an entry that is no address: the first is trimmed, the
    // second skipped, and Init succeeds all the same.
    TestSettings settings({{"vyrMode", "master"},
                           {"MultiSyncPort", std::to_string(port)},
                           {"MultiSyncRemotes", std::string(" ") + PEER + ", not-an-address"}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());
    EXPECT_TRUE(sync.sendingSync());
    UdpPeer peer(PEER, port);
    ASSERT_TRUE(peer.bound);

    // `name` is there for the failure message, since the loop would otherwise not tell which
    // packet went wrong.
    struct Case {
        const char* name;
        std::function<void()> send;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"sequence open", [&] { sync.SendSeqOpenPacket("a.vseq"); }, packet(1).text("a.vseq")},
        {"sequence start", [&] { sync.SendSeqSyncStartPacket("a.vseq"); }, packet(2).text("a.vseq")},
        {"sequence stop", [&] { sync.SendSeqSyncStopPacket("a.vseq"); }, packet(3).text("a.vseq")},
        {"sequence sync", [&] { sync.SendSeqSyncPacket("a.vseq", 400, 10.0f); },
         packet(4).u32(400).f32(10.0f).text("a.vseq")},
        {"media open", [&] { sync.SendMediaOpenPacket("b.mp3"); }, packet(5).text("b.mp3")},
        {"media start", [&] { sync.SendMediaSyncStartPacket("b.mp3"); }, packet(6).text("b.mp3")},
        {"media stop", [&] { sync.SendMediaSyncStopPacket("b.mp3"); }, packet(7).text("b.mp3")},
        {"media sync", [&] { sync.SendMediaSyncPacket("b.mp3", 1.25f); }, packet(8).f32(1.25f).text("b.mp3")},
        {"blanking", [&] { sync.SendBlankingDataPacket(); }, packet(9)},
    };
    for (const Case& c : cases) {
        c.send();
        auto received = peer.receive(2000);
        ASSERT_TRUE(received) << c.name;
        // Compares the whole datagram, so a surplus byte at its end fails as well.
        EXPECT_EQ(*received, c.expected.b) << c.name;
    }

    // A name that cannot fit a packet is not sent at all.
    sync.SendSeqOpenPacket(std::string(5000, 'n'));
    // Serves as a marker: if the oversized packet had gone out, it would be received first, in
    // place of this one.
    sync.SendBlankingDataPacket();
    auto next = peer.receive(2000);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, packet(9).b);
}

TEST(MultiSync, ARemoteMayListenOnAnotherPort) {
    int port = FreeUdpPort();
    int remotePort = FreeUdpPort();
    // Five entries for the same address, of which the first alone has a usable port. 0, 70000, "x"
    // and an empty port must be dropped and not replaced by the default port, which is why a
    // second peer listens there.
    TestSettings settings({{"vyrMode", "master"},
                           {"MultiSyncPort", std::to_string(port)},
                           {"MultiSyncRemotes", std::string(PEER) + ":" + std::to_string(remotePort) + ", " + PEER +
                                                    ":0, " + PEER + ":70000, " + PEER + ":x, " + PEER + ":"}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());
    UdpPeer onItsPort(PEER, remotePort);
    UdpPeer onOurPort(PEER, port);
    ASSERT_TRUE(onItsPort.bound && onOurPort.bound);
    sync.SendBlankingDataPacket();
    auto received = onItsPort.receive(2000);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, packet(9).b);
    // Asked after the good entry has received its packet, so a short wait is enough to show that
    // nothing came here.
    EXPECT_FALSE(onOurPort.receive(200)) << "entries with a port that is no port get nothing";
}

// The output thread sends sync while the main thread serves the socket and
// the daemon may restart sync; the sanitizer builds check the sharing.
TEST(MultiSync, SendersOnAnotherThreadMeetServingAndRestarts) {
    int port = FreeUdpPort();
    TestSettings settings({{"vyrMode", "master"}, {"MultiSyncPort", std::to_string(port)}, {"MultiSyncRemotes", PEER}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());
    UdpPeer peer(PEER, port);
    std::thread output([&] {
        for (int frame = 0; frame < 500; frame++) {
            // The answer may change between this check and the send, as the other thread reopens
            // the socket; the send has to cope with that.
            if (sync.sendingSync()) {
                sync.SendSeqSyncPacket("a.vseq", frame, frame / 40.0f);
            }
        }
    });
    for (int i = 0; i < 20; i++) {
        sync.ProcessControlPacket(false);
        sync.GetSystems(false, true);
        // Init is called on an object that is already running and has to succeed in all 20 rounds,
        // although its own socket held the port just before.
        EXPECT_TRUE(sync.Init());
    }
    // The thread uses `sync` by reference, so it must have ended before the final checks and
    // before `sync` is destroyed.
    output.join();
    // The sender thread may have run entirely while the socket was being
    // reopened; after the restarts a packet must still get through.
    sync.SendSeqSyncPacket("a.vseq", 500, 12.5f);
    EXPECT_TRUE(peer.receive(2000));
    sync.ShutdownSync();
    EXPECT_FALSE(sync.sendingSync());
}

TEST(MultiSync, SendsNothingWithoutRemotes) {
    int port = FreeUdpPort();
    TestSettings settings({{"vyrMode", "master"}, {"MultiSyncPort", std::to_string(port)}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());
    // Being master is not enough: without a remote to send to there is no sync to send.
    EXPECT_FALSE(sync.sendingSync());
    UdpPeer peer(PEER, port);
    // Called in spite of the answer above, to show that the send itself does nothing without
    // remotes.
    sync.SendSeqSyncPacket("a.vseq", 1, 0.05f);
    sync.Discover();
    EXPECT_FALSE(peer.receive(200));
}

TEST(MultiSync, InitFailsWhenThePortIsTaken) {
    int port = FreeUdpPort();
    // Deliberately without SO_REUSEADDR: the port is then held exclusively, whatever options the
    // other socket sets.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = endpoint("0.0.0.0", port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    TestSettings settings({{"MultiSyncPort", std::to_string(port)}});
    MultiSync sync;
    EXPECT_FALSE(sync.Init());
    // A failed Init leaves no descriptor behind for the main loop to poll.
    EXPECT_EQ(sync.GetControlSock(), -1);
    close(holder);
}

TEST(MultiSync, ListsEachAddressOfThisSystemAndBroadcastsPings) {
    // A new network namespace starts with loopback alone, so the address added below is the one
    // address there is to list, whatever the machine's own network looks like.
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    ASSERT_TRUE(NetNamespace::addVethPair("v0", "v1", "192.0.2.77/24"));
    // Picked after entering the namespace, because ports in use are counted per namespace.
    int port = FreeUdpPort();
    TestSettings settings({{"MultiSyncPort", std::to_string(port)},
                           {"MultiSyncBroadcast", "1"},
                           {"HostName", "vyr-test"}});
    MultiSync sync;
    ASSERT_TRUE(sync.Init());

    Json::Value systems = sync.GetSystems(true, false)["systems"];
    ASSERT_EQ(systems.size(), 1u);  // the loopback address is not listed
    EXPECT_EQ(systems[0]["address"].asString(), "192.0.2.77");
    EXPECT_EQ(systems[0]["hostname"].asString(), "vyr-test");
    EXPECT_EQ(systems[0]["mode"].asString(), "player");
    EXPECT_TRUE(systems[0]["local"].asBool());

    // Another program on the port hears the broadcast ping, once per
    // interval however often it is asked for.
    UdpPeer listener("0.0.0.0", port);
    // Bound to the wildcard address, as a socket bound to one unicast address does not get
    // broadcasts. Linux hands a broadcast to all matching sockets, so this one and the socket of
    // `sync` both hear it.
    ASSERT_TRUE(listener.bound);
    sync.PeriodicPing();
    auto heard = listener.receive(2000);
    ASSERT_TRUE(heard);
    Bytes expectedStart = packet(10).u8(0).u8(PLAYER_MODE).text("vyr-test");
    ASSERT_GE(heard->size(), expectedStart.b.size());
    EXPECT_EQ(std::vector<uint8_t>(heard->begin(), heard->begin() + expectedStart.b.size()), expectedStart.b);
    sync.PeriodicPing();
    // The second PeriodicPing falls within the interval of the first and must send nothing.
    EXPECT_FALSE(listener.receive(200));

    // Our own ping comes back to us and is not taken for another system.
    pollfd wait{sync.GetControlSock(), POLLIN, 0};
    // Waits for the ping to come back first; without that the count below would hold simply
    // because nothing had been read.
    ASSERT_EQ(poll(&wait, 1, 2000), 1);
    sync.ProcessControlPacket(false);
    EXPECT_EQ(sync.GetSystems(false, false)["systems"].size(), 1u);
}

TEST(MultiSync, TypeNumbersAndNames) {
    EXPECT_EQ(MultiSync::ModelStringToType("BeagleBone Black"), 0x40);
    // Part of a model name is not enough: without "Raspberry" in front the type stays unknown,
    // while the full name gives 0x12.
    EXPECT_EQ(MultiSync::ModelStringToType("Pi 4 Model B"), MultiSync::UNKNOWN_VYR_TYPE);
    EXPECT_EQ(MultiSync::ModelStringToType("Raspberry Pi 4 Model B"), 0x12);
    EXPECT_EQ(MultiSync::GetTypeString(0xFB, false), "WLED");
    EXPECT_EQ(MultiSync::GetTypeString(0xA0, false), "Tavrin controller");
    // A number without a name is shown in hexadecimal, so it can still be recognised in a list.
    EXPECT_EQ(MultiSync::GetTypeString(0x33, true), "Unknown (0x33)");
}

} // namespace
