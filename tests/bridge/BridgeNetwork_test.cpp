/*
 * Runs the bridge against real UDP sockets: a test usually writes a universe file, starts the
 * bridge, sends datagrams over loopback and serves until a statistics row shows that they were
 * handled. The merged channel bytes are compared after that, because a datagram still waiting in
 * its socket has changed nothing. Assertions on serveUntil read its result as whether a push or
 * sync forced output, while eventually reports whether its condition came true. Tests that inspect
 * ports or group memberships ask for a network namespace of their own.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/BridgeHarness.h"
#include "bridge/BridgePackets.h"
#include "base/files.h"
#include "base/log.h"
#include "support/CapturedLog.h"

namespace {

// Whether this test may bind `port` itself, which tells whether the bridge
// has it open.
bool portIsFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address stays zero, the wildcard, so this bind collides with a listener on whichever
    // local address it uses. SO_REUSEADDR is left off, since it could let both binds succeed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    // The probe gives the port up at once; kept open, it would itself stop the bridge from binding
    // later.
    close(fd);
    return free;
}

// A bound UDP socket that keeps a port from the bridge.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        // A failed bind does not throw, so a test has to check `bound` before it relies on the
        // port being taken.
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd >= 0) {
            close(fd);
            // Marks the descriptor as closed. A test may release early and the destructor then
            // runs release() again; closing the old number twice could hit a descriptor opened in
            // between.
            fd = -1;
        }
    }
    bool bound = false;

private:
    int fd;
};

using BridgeNetworkTest = BridgeTest;

// Even an empty input list is enough for DDP to be served: its packets address channels by offset
// and need no universe row.
TEST_F(BridgeNetworkTest, DdpReachesTheFrameWithAndWithoutTimeCodeAndPushForcesOutput) {
    writeUniverses(R"({"channelInputs": []})");
    start();
    UdpSender sender;
    DdpOptions push;
    // 0x40 is the version and 0x01 the push bit, which is why the first serveUntil is expected to
    // return true and the next one, without the bit, false.
    push.flags = 0x41;
    ASSERT_TRUE(sender.send(4048, Ddp(0, Bytes{11, 22, 33}, push)));
    EXPECT_TRUE(serveUntil([] { return count("DDP", "packetsReceived") == "1"; }));
    EXPECT_EQ(frameChannels(0, 4), (Bytes{11, 22, 33, 0}));
    // The offset in the packet counts from 0 and the statistics count from 1, so offset 0 with
    // three bytes reads "1-3".
    EXPECT_EQ(statisticsRow("DDP")["startChannel"].asString(), "1-3");

    DdpOptions timecode;
    // The time code makes the header 14 bytes instead of 10. A decoder that ignored it would put
    // the four time code bytes at channel offset 100 in place of 1, 2, 3, 4.
    timecode.timecode = true;
    ASSERT_TRUE(sender.send(4048, Ddp(100, Bytes{1, 2, 3, 4}, timecode)));
    EXPECT_FALSE(serveUntil([] { return count("DDP", "packetsReceived") == "2"; }));
    EXPECT_EQ(frameChannels(100, 4), (Bytes{1, 2, 3, 4}));

    // The end of the channel buffer cuts a range that reaches past it.
    ASSERT_TRUE(sender.send(4048, Ddp(VYRD_MAX_CHANNELS - 2, Bytes{7, 8, 9, 10})));
    serveUntil([] { return count("DDP", "packetsReceived") == "3"; });
    EXPECT_EQ(frameChannels(VYRD_MAX_CHANNELS - 2, 2), (Bytes{7, 8}));
    EXPECT_EQ(engine->seqData[VYRD_MAX_CHANNELS + 4], 0xFF) << "the spare bytes keep their values";
    // 3 + 4 + 4: the packet cut at the end of the buffer counts with all four bytes, although two
    // were written.
    EXPECT_EQ(count("DDP", "bytesReceived"), "11");
    EXPECT_TRUE(HasBridgeData());
}

TEST_F(BridgeNetworkTest, E131AndArtNetFeedTheirUniversesAndCountWhatArrives) {
    // Each row is universe, first channel, channel count and type. Universe 291 is 0x0123, the
    // Art-Net port address sent below, so both protocols look up the same numbers.
    writeUniverses(UniversesJson({{1, 1, 512, 1}, {2, 513, 512, 2}, {291, 1025, 100, 3}}));
    start();
    UdpSender sender;
    ASSERT_TRUE(sender.send(5568, E131Data(1, 10, Pattern(512, 1))));
    ASSERT_TRUE(sender.send(5568, E131Data(1, 12, Pattern(512, 1))));  // 11 was lost
    // An E1.31 packet may feed an Art-Net row and Art-Net an E1.31 row.
    ASSERT_TRUE(sender.send(5568, E131Data(2, 0, Pattern(512, 2))));
    ASSERT_TRUE(sender.send(6454, ArtDmx(0x0123, 1, Pattern(600, 3))));
    ASSERT_TRUE(sender.send(5568, E131Data(77, 0, Pattern(512, 4))));    // not configured
    ASSERT_TRUE(sender.send(5568, E131Data(1, 13, Pattern(512, 5), 0xDD)));  // not DMX data
    ASSERT_TRUE(sender.send(5568, E131Extended(2)));                     // discovery
    // The discovery packet is the last one sent to port 5568, so its error shows that the earlier
    // E1.31 packets were served too. Art-Net arrives on another port with no fixed order between
    // the two, hence the second condition. Nothing here is a sync, so no output is forced.
    EXPECT_FALSE(serveUntil(
        [] { return count("291", "packetsReceived") == "1" && count("E1.31 Errors", "errors") == "2"; }));

    EXPECT_EQ(frameChannels(0, 512), Pattern(512, 1));
    EXPECT_EQ(frameChannels(512, 512), Pattern(512, 2));
    EXPECT_EQ(frameChannels(1024, 101), [] {
        Bytes b = Pattern(100, 3);
        b.push_back(0);  // the row takes 100 of the 600 channels
        return b;
    }());
    Json::Value u1 = statisticsRow("1");
    EXPECT_EQ(u1["startChannel"].asInt(), 1);
    // Two packets of 512 channels. The one with start code 0xDD adds neither bytes nor a packet to
    // the row, and the single error is the step from 10 to 12.
    EXPECT_EQ(u1["bytesReceived"].asString(), "1024");
    EXPECT_EQ(u1["packetsReceived"].asString(), "2");
    EXPECT_EQ(u1["errors"].asString(), "1");
    EXPECT_EQ(count("291", "bytesReceived"), "100");
    EXPECT_EQ(count("Ignored", "packetsReceived"), "1");
    // An ignored packet counts with its root layer length, 638 - 16 = 622 bytes, whereas a
    // configured row counts the channels it takes.
    EXPECT_EQ(count("Ignored", "bytesReceived"), std::to_string(126 + 512 - 16));
    EXPECT_TRUE(statisticsRow("E1.31 Sync").isNull());

    UdpSender().send(5568, E131Extended(1));
    EXPECT_TRUE(serveUntil([] { return count("E1.31 Sync", "packetsReceived") == "1"; }));
    UdpSender().send(6454, ArtSync());
    // The condition never holds, so the ArtSync is judged by the result alone: it must force
    // output within the 200 ms.
    EXPECT_TRUE(serveUntil([] { return false; }, 200));

    ResetBytesReceived();
    Json::Value universes = GetE131UniverseBytesReceived()["universes"];
    // The reset leaves just the three configured universes; the sync, error and ignored rows drop
    // out once their counts are zero.
    ASSERT_EQ(universes.size(), 3u) << universes;
    for (const Json::Value& row : universes) {
        EXPECT_EQ(row["bytesReceived"].asString(), "0");
        EXPECT_EQ(row["packetsReceived"].asString(), "0");
        EXPECT_EQ(row["errors"].asString(), "0");
    }
    // The first packet after a reset is never a sequence error.
    ASSERT_TRUE(sender.send(5568, E131Data(1, 200, Pattern(512, 1))));
    serveUntil([] { return count("1", "packetsReceived") == "1"; });
    EXPECT_EQ(count("1", "errors"), "0");
}

TEST_F(BridgeNetworkTest, ABurstOfAThousandUniversesArrivesWholeAndItsSyncIsServed) {
    // The fifth number is how many consecutive universes the block covers, here 1 to 1000 with 512
    // channels each.
    writeUniverses(UniversesJson({{1, 1, 512, 1, 1000}}));
    start();
    UdpSender sender;
    for (int u = 1; u <= 1000; u++) {
        // The seed wraps at 256, so neighbouring universes carry different bytes; universe 1000
        // gets seed 232. Nothing is served inside this loop, so the whole burst has to fit into
        // the bridge's receive queue.
        ASSERT_TRUE(sender.send(5568, E131Data(uint16_t(u), 0, Pattern(512, uint8_t(u)))));
    }
    // Sent last to the same port, so once the sync is counted the burst ahead of it has been
    // handled.
    sender.send(5568, E131Extended(1));
    EXPECT_TRUE(serveUntil([] { return count("E1.31 Sync", "packetsReceived") == "1"; }, 5000));
    // Universe 1000 begins at offset 999 * 512 = 511488, which also checks the placement of the
    // last row.
    EXPECT_EQ(frameChannels(999 * 512, 512), Pattern(512, uint8_t(1000)));
    Json::Value universes = GetE131UniverseBytesReceived()["universes"];
    ASSERT_EQ(universes.size(), 1001u);  // and the sync row
    for (Json::ArrayIndex u = 0; u < 1000; u++) {
        ASSERT_EQ(universes[u]["packetsReceived"].asString(), "1") << universes[u];
    }

    // Afterwards a single packet is served as promptly as ever.
    sender.send(5568, E131Data(7, 1, Pattern(512, 70)));
    EXPECT_TRUE(eventually([] { return count("7", "packetsReceived") == "2"; }));
}

TEST_F(BridgeNetworkTest, ShortTruncatedAndLyingDatagramsAreCountedAndHandNothingOver) {
    writeUniverses(UniversesJson({{1, 1, 512, 1}, {2, 513, 512, 2}}));
    start();
    Bytes e131 = E131Data(1, 0, Pattern(512, 1));
    Bytes rootLies = e131;
    // 0x7000 fills the four flag bits above the 12-bit length. The length now claims 1400 bytes
    // where 622 follow.
    putBE16(rootLies, 16, uint16_t(0x7000 | 1400));
    Bytes countLies(e131.begin(), e131.begin() + 126 + 50);
    // The root length is corrected to 176 - 16 = 160, which leaves the property count, still 513,
    // as the one false field. Otherwise the root check could reject the packet first and the count
    // would go untested.
    putBE16(countLies, 16, uint16_t(0x7000 | (countLies.size() - 16)));
    // Consistent in itself at 1526 bytes; it becomes wrong when the receive buffer cuts it.
    Bytes tooLong = E131Data(1, 0, Pattern(1400, 1));  // more than a receive buffer holds
    Bytes poll = ArtPoll();
    Bytes shortArtNet(poll.begin(), poll.begin() + 10);
    DdpOptions ddpLies;
    ddpLies.declaredLength = 400;
    Bytes ddpTimecodeCut = Ddp(0, {}, DdpOptions{0x50, 0, 1, false, 0});  // flag says 14 bytes, has 10

    struct Case {
        const char* name;
        uint16_t port;
        Bytes datagram;
        // The statistics row that must count the datagram. Art-Net failures share "E1.31 Errors",
        // while DDP keeps errors in its own row.
        const char* errorRow;
    };
    const Case cases[] = {
        {"E1.31, 60 bytes", 5568, Bytes(e131.begin(), e131.begin() + 60), "E1.31 Errors"},
        {"E1.31, root length past the end", 5568, rootLies, "E1.31 Errors"},
        {"E1.31, fewer channels than declared", 5568, countLies, "E1.31 Errors"},
        {"E1.31, cut by the receive buffer", 5568, tooLong, "E1.31 Errors"},
        {"ArtDmx, length past the end", 6454, ArtDmx(2, 0, Pattern(20, 1), 512), "E1.31 Errors"},
        {"Art-Net, shorter than its header", 6454, shortArtNet, "E1.31 Errors"},
        {"DDP, length past the end", 4048, Ddp(0, Pattern(100, 1), ddpLies), "DDP"},
        {"DDP, time code cut off", 4048, ddpTimecodeCut, "DDP"},
    };
    UdpSender sender;
    // One good DDP packet so that the DDP row shows; it writes far above
    // the universes.
    sender.send(4048, Ddp(5000, Bytes{1}));
    serveUntil([] { return count("DDP", "packetsReceived") == "1"; });
    int e131Errors = 0, ddpErrors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sender.send(c.port, c.datagram));
        // Both counters run on over the cases, so the third E1.31 case expects exactly 3. A
        // datagram counted twice or not at all fails under its own name, and waiting for each
        // count keeps the cases apart.
        int& errors = std::string(c.errorRow) == "DDP" ? ddpErrors : e131Errors;
        errors++;
        std::string expected = std::to_string(errors);
        const char* row = c.errorRow;
        EXPECT_TRUE(eventually([&] { return count(row, "errors") == expected; })) << count(row, "errors");
    }
    // Several cases name a configured universe or DDP offset 0, so a decoder that handed over part
    // of a bad datagram would leave nonzero bytes here.
    EXPECT_EQ(frameChannels(0, 1024), Bytes(1024, 0));
    EXPECT_EQ(count("1", "packetsReceived"), "0");
    EXPECT_EQ(count("2", "packetsReceived"), "0");
    EXPECT_EQ(count("DDP", "packetsReceived"), "1");
    EXPECT_TRUE(statisticsRow("Ignored").isNull());
}

TEST_F(BridgeNetworkTest, WithoutAUniverseFileSendersAreOnlyWarnedAbout) {
    start();
    UdpSender sender;
    sender.send(5568, E131Data(1, 0, Pattern(512, 1)));
    sender.send(5568, E131Data(1, 1, Pattern(512, 1)));
    DdpOptions query;
    // 0x02 with destination 251 makes a status query, which carries no channel data.
    query.flags = 0x02;
    query.destination = 251;
    sender.send(4048, Ddp(0, {}, query));
    serveUntil([] { return hasWarning("Received E1.31 data from 127.0.0.1"); });
    // The E1.31 warning can appear while the DDP query still waits in its socket. Draining the
    // queues first gives the check for a missing DDP warning its meaning.
    serveQueued();
    EXPECT_TRUE(hasWarning("Received E1.31 data from 127.0.0.1"));
    EXPECT_FALSE(hasWarning("Received DDP data")) << "queries are not data";
    sender.send(4048, Ddp(0, Bytes{1, 2, 3}));
    EXPECT_TRUE(eventually([] { return hasWarning("Received DDP data from 127.0.0.1"); }));
    EXPECT_EQ(frameChannels(0, 3), Bytes(3, 0));
    // Without rows the member is still an array, so a reader can loop over it without a special
    // case.
    EXPECT_TRUE(GetE131UniverseBytesReceived()["universes"].isArray());
    EXPECT_EQ(GetE131UniverseBytesReceived()["universes"].size(), 0u);
}

TEST_F(BridgeNetworkTest, TheFileAndTheSettingDecideWhichPortsAreOpen) {
    REQUIRE_NET_NAMESPACE(ns);  // the ports must be this test's own
    setSetting("DisableFakeNetworkBridges", "1");
    start();
    EXPECT_TRUE(portIsFree(5568));
    EXPECT_TRUE(portIsFree(4048));
    EXPECT_TRUE(portIsFree(6454));

    // Only Art-Net rows: DDP and Art-Net are served, E1.31 stays closed.
    writeUniverses(UniversesJson({{1, 1, 512, 2}}));
    // The edited file is noticed while the loop serves, so the test waits for the Art-Net port
    // before it looks at the other two.
    serveUntil([] { return !portIsFree(6454); });
    EXPECT_TRUE(portIsFree(5568));
    EXPECT_FALSE(portIsFree(4048));
    EXPECT_FALSE(portIsFree(6454));

    // With the setting back at 0, E1.31 is listened to as well.
    setSetting("DisableFakeNetworkBridges", "0");
    // No serving is needed before this check, because changing the setting reloads the inputs at
    // once.
    EXPECT_FALSE(portIsFree(5568));
    UdpSender().send(5568, E131Data(1, 0, Pattern(512, 9)));
    serveUntil([] { return count("1", "packetsReceived") == "1"; });
    EXPECT_EQ(frameChannels(0, 512), Pattern(512, 9));
}

TEST_F(BridgeNetworkTest, EditedFilesReloadAndTheTimeoutLasts) {
    // The second argument is raw JSON text added beside the inputs, so it brings its own leading
    // comma.
    writeUniverses(UniversesJson({{1, 1, 512, 1}}, ", \"timeout\": 5"));
    start();
    UdpSender sender;
    sender.send(5568, E131Data(1, 0, Pattern(512, 1)));
    serveUntil([] { return count("1", "packetsReceived") == "1"; });
    EXPECT_TRUE(engine->hasBridgeData());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Time alone does not clear the data: it is dropped when a frame is merged, so this call is
    // needed although its bytes are not used.
    frameChannels(0, 1);  // the merge drops what expired 10 ms after arrival
    EXPECT_FALSE(engine->hasBridgeData());

    // A file without a time-out keeps the last one.
    writeUniverses(UniversesJson({{5, 1001, 512, 1}}));
    serveUntil([] { return !statisticsRow("5").isNull(); });
    EXPECT_TRUE(statisticsRow("1").isNull());
    sender.send(5568, E131Data(5, 0, Pattern(512, 2)));
    serveUntil([] { return count("5", "packetsReceived") == "1"; });
    EXPECT_TRUE(engine->hasBridgeData());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    frameChannels(0, 1);
    // Had the reload gone back to the longer usual time-out, the data would still be present after
    // 30 ms.
    EXPECT_FALSE(engine->hasBridgeData());

    // The time-out outlives the bridge's reloads: back to the usual one for
    // whatever runs next in this process.
    writeUniverses(UniversesJson({{6, 1, 512, 1}}, ", \"timeout\": 1000"));
    EXPECT_TRUE(eventually([] { return !statisticsRow("6").isNull(); }));
}

// The multicast groups this namespace has joined on `device`
// (239.255.0.1 reads "0100FFEF").
std::set<std::string> joinedGroups(const std::string& device) {
    // Reads the calling thread's network namespace; /proc/self would give that of the process's
    // main thread, which can be a different one.
    std::ifstream igmp("/proc/thread-self/net/igmp");
    std::set<std::string> groups;
    std::string line;
    bool inDevice = false;
    while (std::getline(igmp, line)) {
        // A line that starts in the first column names a device, and the indented lines below it
        // are that device's groups. The match is by substring, so `device` must not be part of
        // another device's name.
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            inDevice = line.find(device) != std::string::npos;
        } else if (inDevice) {
            std::istringstream fields(line);
            std::string group;
            fields >> group;
            groups.insert(group);
        }
    }
    groups.erase("010000E0");  // all hosts, joined by the interface itself
    return groups;
}

// Datagrams that wait in a socket while the inputs reload are served
// afterwards: a reload keeps the sockets of inputs it keeps, and the
// memberships of multicast universes that stay.
TEST_F(BridgeNetworkTest, AReloadKeepsTheSocketsOfInputsThatStay) {
    REQUIRE_NET_NAMESPACE(ns);
    ASSERT_TRUE(NetNamespace::addVethPair("vyrd0", "vyrd1", "10.77.0.1/24"));
    // Type 0 rows are received by multicast, so each one makes the bridge join 239.255.x.x for its
    // universe.
    writeUniverses(UniversesJson({{1, 1, 512, 0}, {2, 513, 512, 0}}));
    start();
    EXPECT_EQ(joinedGroups("vyrd0"), (std::set<std::string>{"0100FFEF", "0200FFEF"}));

    UdpSender sender;
    // Nothing is served in this loop, so 40 datagrams are waiting when the reload comes. A socket
    // closed and opened again would lose them, and the counts could not reach 20.
    for (uint8_t s = 0; s < 20; s++) {
        ASSERT_TRUE(sender.send(5568, E131Data(2, s, Pattern(512, 7))));
        ASSERT_TRUE(sender.send(4048, Ddp(2000, Bytes{s})));
    }
    // The setting's listener reloads at once, before the loop serves what
    // waits.
    CapturedLog log("info");
    setSetting("DisableFakeNetworkBridges", "1");
    EXPECT_TRUE(eventually([] { return packets("2") == 20 && count("DDP", "packetsReceived") == "20"; }))
        << packets("2") << " E1.31, " << count("DDP", "packetsReceived") << " DDP";

    writeUniverses(UniversesJson({{2, 513, 512, 0}, {3, 1025, 512, 0}}));
    ASSERT_TRUE(eventually([] { return !statisticsRow("3").isNull(); }));
    EXPECT_EQ(joinedGroups("vyrd0"), (std::set<std::string>{"0200FFEF", "0300FFEF"}));
    EXPECT_TRUE(log.contains("Removing group 239.255.0.1")) << log.text();
    EXPECT_TRUE(log.contains("Adding group 239.255.0.3")) << log.text();
    EXPECT_FALSE(log.contains("group 239.255.0.2")) << "a universe that stays keeps its membership";
}

TEST_F(BridgeNetworkTest, WrongTypesInTheFileRefuseTheEntryWithAWarning) {
    writeUniverses(R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": "one", "startChannel": 1, "channelCount": 512, "type": 1},
        {"active": 1, "id": 2, "startChannel": 513, "channelCount": 512, "type": 1}]}]})");
    start();
    // Positions in the warning count from 1. The second block has a proper id and is served all
    // the same, so one bad entry does not cost its neighbours.
    EXPECT_TRUE(hasWarning("ci-universes.json: input 1, universe block 1: \"id\" must be an integer"));
    UdpSender().send(5568, E131Data(2, 0, Pattern(512, 6)));
    serveUntil([] { return count("2", "packetsReceived") == "1"; });
    EXPECT_EQ(frameChannels(512, 512), Pattern(512, 6));

    writeUniverses(UniversesJson({{2, 513, 512, 1}}));
    serveUntil([] { return !hasWarning("ci-universes.json"); });
    EXPECT_FALSE(hasWarning("ci-universes.json")) << "a mended file takes its warning back";
}

TEST_F(BridgeNetworkTest, APortThatCannotOpenIsAnErrorAndTheOtherInputsRunOn) {
    REQUIRE_NET_NAMESPACE(ns);
    // Has to take the port before start(), which is when the bridge makes its first attempt to
    // bind.
    PortHolder ddpTaken(4048);
    ASSERT_TRUE(ddpTaken.bound);
    writeUniverses(UniversesJson({{1, 1, 512, 1}}));
    // Log levels and log file belong to the whole process, so they are changed just around start()
    // and put back before the first assertion on the log.
    std::string levels = GetLogLevelString();
    SetLogLevelComplex("error");  // so that only error lines reach the file
    SetLogFile(media.file("logs/bridge.log"), false);
    start();
    SetLogFile("", true);
    SetLogLevelComplex(levels);
    std::string log = GetFileContents(media.file("logs/bridge.log"));
    EXPECT_NE(log.find("e131bridge DDP bind failed: Address already in use"), std::string::npos) << log;
    UdpSender sender;
    sender.send(5568, E131Data(1, 0, Pattern(512, 3)));
    serveUntil([] { return count("1", "packetsReceived") == "1"; });
    EXPECT_EQ(frameChannels(0, 512), Pattern(512, 3));

    // On a reload the port is tried again.
    ddpTaken.release();
    writeUniverses(UniversesJson({{1, 1, 512, 1}}, ", \"timeout\": 1000"));
    // After release() the bridge alone can make the port busy in this namespace, so a failed probe
    // means the reload has bound it.
    serveUntil([] { return !portIsFree(4048); });
    sender.send(4048, Ddp(2000, Bytes{5}));
    serveUntil([] { return count("DDP", "packetsReceived") == "1"; });
    EXPECT_EQ(frameChannels(2000, 1), Bytes{5});
}

TEST_F(BridgeNetworkTest, StatisticsAreReadAndResetFromOtherThreadsWhileDataArrivesAndFilesReload) {
    writeUniverses(UniversesJson({{1, 1, 512, 1}, {2, 513, 512, 1}}));
    start();
    std::atomic<bool> stop{false};
    // Statistics are reset at arbitrary moments here, so no count can be asserted. The test
    // exercises the locking, and a crash, hang or race detector report is what would fail it.
    std::thread api([&] {
        while (!stop) {
            Json::Value stats = GetE131UniverseBytesReceived();
            EXPECT_TRUE(stats["universes"].isArray());
            HasBridgeData();
            ResetBytesReceived();
        }
    });
    UdpSender sender;
    for (int round = 0; round < 20; round++) {
        for (uint8_t s = 0; s < 20; s++) {
            // Universes 1 and 2 take turns, so within each the numbers go up by 2, and the
            // sequence error path runs along with the counting.
            sender.send(5568, E131Data(1 + s % 2, s, Pattern(512, s)));
        }
        sender.send(4048, Ddp(0, Bytes{1, 2}));
        serveQueued();
        if (round % 5 == 0) {
            // Rounds 0, 5, 10 and 15 write type 1, 2, 1, 2 for universe 2, which moves it between
            // E1.31 and Art-Net while the other thread reads.
            writeUniverses(UniversesJson({{1, 1, 512, 1}, {2, 513, 512, 1 + round % 2}}));
        }
    }
    // Must come before join(), as the thread loops until it sees the flag.
    stop = true;
    api.join();
}

} // namespace
