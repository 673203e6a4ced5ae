#include "e131bridge.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/BridgeConfig.h"
#include "bridge/BridgeInputTable.h"
#include "bridge/BridgeReceivePacer.h"
#include "bridge/BridgeWire.h"
#include "EPollManager.h"
#include "Sequence.h"
#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/serial.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "base/warnings.h"

using namespace BridgeWire;

std::atomic<uint64_t> last_packet_time{GetTimeMS()};

namespace {

constexpr const char* FAKE_BRIDGES_SETTING = "DisableFakeNetworkBridges";
constexpr const char* UNIVERSES_FILE = "ci-universes.json";
constexpr const char* DMX_FILE = "ci-dmx.json";
// Enough for a burst of a few thousand universes (each 638-byte datagram
// takes about 1.3 KiB of buffer) to wait while the main loop is busy.
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;
constexpr int SEND_BUFFER_BYTES = 524288;
// How long a socket that just delivered rests before it is read again: long
// enough to gather a batch from a burst, short against a frame's time.
constexpr uint32_t RECEIVE_PAUSE_US = 1000;
constexpr int MULTICAST_GROUP_LIMIT = 512;
constexpr int DMX_BAUD = 250000;

// ---- state: all of it belongs to the main thread, except what the table
// shares with the API server's threads ----

BridgeInputTable table;
uint64_t expireOffSet = 1000;
std::atomic<bool> bridgeDataReceived{false};
std::map<int, ArtNetOpcodeHandler> artNetOpcodeHandlers;

// A bridge socket, and how the main loop serves it: watched directly, or
// paced (data sockets).
struct BridgeSocket {
    int fd = -1;
    bool watched = false;
    bool paced = false;
    bool open() const { return fd >= 0; }
};
BridgeReceivePacer pacer(RECEIVE_PAUSE_US);
BridgeSocket bridgeSock;  // E1.31
BridgeSocket ddpSock;
BridgeSocket artnetSock;

std::string configPath(const char* file) {
    return getVyrMediaDir() + "/config/" + file;
}

// Warnings about one input file's current contents: raised by one reload,
// taken back by the next, so a mended file leaves none behind.
class ReloadWarnings {
public:
    void raise(const std::string& text) {
        WarningHolder::AddWarning(text);
        raised.push_back(text);
    }
    void withdrawAll() {
        for (const std::string& text : raised) {
            WarningHolder::RemoveWarning(text);
        }
        raised.clear();
    }

private:
    std::vector<std::string> raised;
};
ReloadWarnings universeFileWarnings;
ReloadWarnings dmxFileWarnings;

// One receive area for every socket: up to 64 datagrams a system call into
// buffers that live as long as the process, so receiving allocates nothing.
class ReceiveArea {
public:
    static constexpr int MESSAGES = 64;
    static constexpr size_t DATAGRAM_BYTES = 1500;

    ReceiveArea() {
        for (int i = 0; i < MESSAGES; i++) {
            vectors[i].iov_base = buffers[i];
            vectors[i].iov_len = DATAGRAM_BYTES;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // The number of datagrams now waiting in the area (0 when none); with
    // `withSources` their senders' addresses too (which costs a copy each).
    int receive(int fd, bool withSources) {
        for (int i = 0; i < MESSAGES; i++) {
            messages[i].msg_hdr.msg_name = withSources ? &sources[i] : nullptr;
            messages[i].msg_hdr.msg_namelen = withSources ? sizeof(sockaddr_in) : 0;
        }
        int count = recvmmsg(fd, messages, MESSAGES, MSG_DONTWAIT, nullptr);
        return std::max(count, 0);
    }
    const uint8_t* datagram(int i) const { return buffers[i]; }
    size_t length(int i) const { return messages[i].msg_len; }
    // Larger than a buffer: its tail is gone.
    bool truncated(int i) const { return (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    const sockaddr_in& source(int i) const { return sources[i]; }

private:
    mmsghdr messages[MESSAGES] = {};
    iovec vectors[MESSAGES] = {};
    uint8_t buffers[MESSAGES][DATAGRAM_BYTES + 1] = {};
    sockaddr_in sources[MESSAGES] = {};
};
ReceiveArea receiveArea;

// ---- hand-over ----

// Hands `count` channels to the sequence engine, cut to the channel buffer;
// returns how many it handed over.
size_t handOver(const uint8_t* data, int64_t firstChannel, size_t count, uint64_t expireMs, uint64_t packetTime) {
    if (firstChannel < 0 || firstChannel >= VYRD_MAX_CHANNELS) {
        return 0;
    }
    count = std::min<uint64_t>(count, VYRD_MAX_CHANNELS - firstChannel);
    if (count == 0) {
        return 0;
    }
    // Status words that order nothing else: plain stores, not a locked
    // instruction each per packet.
    bridgeDataReceived.store(true, std::memory_order_relaxed);
    last_packet_time.store(packetTime, std::memory_order_relaxed);
    if (sequence) {
        sequence->SetBridgeData(data, static_cast<int>(firstChannel), static_cast<int>(count), expireMs);
    }
    return count;
}

size_t rowChannels(const UniverseEntry& row) {
    return static_cast<size_t>(std::max(row.size, 0));
}

// The row serving `universe`, or null: a packet for a universe no row serves
// is counted with its `bytes` and dropped.
UniverseEntry* configuredRow(uint16_t universe, size_t bytes, const char* protocol) {
    UniverseEntry* row = table.findUniverse(universe);
    if (!row) {
        table.unknownPackets.add(1);
        table.unknownBytes.add(bytes);
        LogDebug(Loggers::E131Bridge, "Received %s data packet for unconfigured universe %d\n", protocol, universe);
    }
    return row;
}

void checkSequence(UniverseEntry& row, int received) {
    if (row.packetsReceived.get() != 0 && IsE131SequenceError(row.lastSequenceNumber.get(), received)) {
        row.errorCount.add(1);
    }
    row.lastSequenceNumber.set(received);
}

// ---- receive loops ----

// Serves every datagram waiting on `fd`; all of them get one receive time,
// read before the first call or after it.
template <typename Handler>
BridgeReceivePacer::Drained receiveAll(int fd, bool timeBeforeFirstCall, BridgeCounter& truncatedCount,
                                       Handler handle) {
    uint64_t now = timeBeforeFirstCall ? GetTimeMS() : 0;
    bool timeRead = timeBeforeFirstCall;
    BridgeReceivePacer::Drained drained;
    for (int count = receiveArea.receive(fd, false); count > 0; count = receiveArea.receive(fd, false)) {
        if (!timeRead) {
            now = GetTimeMS();
            timeRead = true;
        }
        drained.datagrams += static_cast<size_t>(count);
        for (int i = 0; i < count; i++) {
            if (receiveArea.truncated(i)) {
                truncatedCount.add(1);
                continue;
            }
            drained.forceOutput |= handle(receiveArea.datagram(i), receiveArea.length(i), now);
        }
    }
    return drained;
}

BridgeReceivePacer::Drained receiveE131(int fd) {
    return receiveAll(fd, true, table.e131Errors, Bridge_StoreData);
}

BridgeReceivePacer::Drained receiveDdp(int fd) {
    return receiveAll(fd, false, table.ddpErrors, Bridge_StoreDDPData);
}

BridgeReceivePacer::Drained receiveArtNet(int fd) {
    return receiveAll(fd, false, table.e131Errors, Bridge_DispatchArtNetData);
}

// While no universe file is loaded, senders are only reported, once per
// sender and callback.
bool AddWarningForProtocol(int fd, const std::string& protocol) {
    std::set<in_addr_t> reported;
    for (int count = receiveArea.receive(fd, true); count > 0; count = receiveArea.receive(fd, true)) {
        for (int i = 0; i < count; i++) {
            const uint8_t* datagram = receiveArea.datagram(i);
            if (protocol == "DDP" && (receiveArea.length(i) < 4 || datagram[3] != DDP_ID_DISPLAY)) {
                continue;
            }
            in_addr source = receiveArea.source(i).sin_addr;
            if (!reported.insert(source.s_addr).second) {
                continue;
            }
            char address[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &source, address, sizeof(address));
            std::string text = "Received " + protocol + " data from " + address;
            LogDebug(Loggers::E131Bridge, "%s\n", text.c_str());
            WarningHolder::AddWarningTimeout(text, 10);
        }
    }
    return false;
}

bool receiveDmx(int fd, uint32_t channelCount) {
    uint8_t buffer[DMX_FRAME_BYTES];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return false;
            }
            // A port that hung up (an adapter unplugged, say) stays readable
            // for ever: stop watching it instead of spinning on it.
            int error = n < 0 ? errno : EIO;
            UniverseEntry* row = table.findDmxInput(fd);
            LogErr(Loggers::E131Bridge, "DMX input %s stopped: %s; it stays off until %s changes\n",
                   row ? row->deviceName.c_str() : "?", strerror(error), DMX_FILE);
            EPollManager::INSTANCE.removeFileDescriptor(fd);
            SerialClose(fd);
            if (row) {
                row->fd = -1;
            }
            return false;
        }
        UniverseEntry* row = table.findDmxInput(fd);
        if (!row) {
            return false;
        }
        uint64_t nowUs = GetTimeMicros();
        uint64_t ms = nowUs / 1000;
        DmxReadResult framed = FrameDmxRead(row->dmx, nowUs, buffer, static_cast<size_t>(n), channelCount);
        if (framed.kind == DmxReadResult::FramingError) {
            row->errorCount.add(1);
            continue;
        }
        // DMX data lives twice the time-out of network data.
        handOver(framed.data, static_cast<int64_t>(row->startAddress) + framed.channelOffset, framed.count,
                 ms + 2 * expireOffSet, ms + expireOffSet);
        if (framed.kind == DmxReadResult::NewFrame) {
            row->packetsReceived.add(1);
        }
        row->bytesReceived.add(framed.channelBytes);
    }
}

// ---- sockets ----

// An IPv4 UDP socket, non-blocking, bound to `address`:`port` with the
// bridge's buffer size; -1 after logging the failure at error level.
int openUdpSocket(const char* what, uint32_t address, uint16_t port, bool forArtNet) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(Loggers::E131Bridge, "%s socket failed: %s\n", what, strerror(errno));
        return -1;
    }
    if (forArtNet) {
        int on = 1;
        int size = SEND_BUFFER_BYTES;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        LogErr(Loggers::E131Bridge, "%s bind failed: %s\n", what, strerror(errno));
        close(fd);
        return -1;
    }
    // Beyond the system's limit for other programs when allowed to (root).
    int size = RECEIVE_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    return fd;
}

void raiseMulticastMembershipLimit() {
    // Each joined universe is one group; the kernel's default allows 20.
    std::ofstream limit(SystemPath("/proc/sys/net/ipv4/igmp_max_memberships"));
    limit << MULTICAST_GROUP_LIMIT << "\n";
    if (!limit.flush()) {
        LogDebug(Loggers::E131Bridge, "Could not raise the multicast group limit to %d\n", MULTICAST_GROUP_LIMIT);
    }
}

// Stops serving the socket; it stays open.
void unserveSocket(BridgeSocket& s) {
    if (s.paced) {
        pacer.forget(s.fd);
    } else if (s.watched) {
        EPollManager::INSTANCE.removeFileDescriptor(s.fd);
    }
    s.paced = false;
    s.watched = false;
}

void closeSocket(BridgeSocket& s) {
    if (!s.open()) {
        return;
    }
    unserveSocket(s);
    close(s.fd);
    s = BridgeSocket();
}

void watchSocket(BridgeSocket& s, EPollManager::Callback callback) {
    EPollManager::INSTANCE.addFileDescriptor(s.fd, std::move(callback));
    s.watched = true;
}

void paceSocket(BridgeSocket& s, const BridgeReceivePacer::Drain& drain) {
    s.paced = pacer.watch(s.fd, drain);
    if (!s.paced) {
        watchSocket(s, [drain](int fd) { return drain(fd).forceOutput; });
    }
}

// ---- multicast membership ----

struct MulticastInterface {
    std::string name;
    std::string address;
};

// The interfaces a group is joined on: every IPv4 interface entry but the
// loopback.
std::vector<MulticastInterface> multicastInterfaces() {
    std::vector<MulticastInterface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return result;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        std::string address = GetInterfaceAddress(i->ifa_name);
        if (address != "127.0.0.1") {
            result.push_back({i->ifa_name, address});
        }
    }
    freeifaddrs(list);
    return result;
}

std::string multicastGroup(int universe) {
    char group[16];
    snprintf(group, sizeof(group), "239.255.%d.%d", (universe >> 8) & 0xFF, universe & 0xFF);
    return group;
}

bool changeMembership(int option, const std::string& group, const std::string& interfaceAddress) {
    ip_mreq request{};
    inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
    if (!interfaceAddress.empty()) {
        inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
    }
    return setsockopt(bridgeSock.fd, IPPROTO_IP, option, &request, sizeof(request)) == 0;
}

// The groups the E1.31 socket has joined, each on every interface (or the
// default one when there is none). A reload keeps the socket, so it leaves
// only the groups of universes that went and joins only those of new ones:
// a universe that stays keeps receiving throughout.
class MulticastMemberships {
public:
    void update(const std::set<std::string>& groups) {
        std::vector<MulticastInterface> interfaces = multicastInterfaces();
        if (interfaces.empty()) {
            interfaces.push_back({"", ""});  // the default interface
        }
        std::map<Membership, std::string> wanted;
        for (const std::string& group : groups) {
            for (const MulticastInterface& interface : interfaces) {
                wanted[{group, interface.address}] = interface.name;
            }
        }
        loggedGroup.clear();
        for (auto it = joined.begin(); it != joined.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            change(false, it->first, it->second);
            it = joined.erase(it);
        }
        loggedGroup.clear();
        for (const auto& [membership, name] : wanted) {
            if (!joined.count(membership) && change(true, membership, name)) {
                joined[membership] = name;
            }
        }
    }
    // The socket closed, which ended every membership.
    void forget() { joined.clear(); }

private:
    using Membership = std::pair<std::string, std::string>;  // group, interface address

    bool change(bool join, const Membership& membership, const std::string& name) {
        const auto& [group, address] = membership;
        const char* verb = join ? "Adding" : "Removing";
        // A group's memberships are next to each other: one line a group.
        if (group != loggedGroup) {
            LogInfo(Loggers::E131Bridge, "%s group %s\n", verb, group.c_str());
            loggedGroup = group;
        }
        if (address.empty()) {
            LogDebug(Loggers::E131Bridge, "  Binding to default interface\n");
        } else {
            LogDebug(Loggers::E131Bridge, "   %s interface %s - %s\n", verb, name.c_str(), address.c_str());
        }
        if (changeMembership(join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, group, address)) {
            return true;
        }
        if (address.empty()) {
            LogWarn(Loggers::E131Bridge, "   Could not %s Multicast Group\n", join ? "setup" : "remove");
        } else {
            LogWarn(Loggers::E131Bridge, "   Could not %s Multicast Group for interface %s\n",
                    join ? "setup" : "remove", name.c_str());
        }
        return false;
    }

    std::map<Membership, std::string> joined;  // to the interface's name
    std::string loggedGroup;
};
MulticastMemberships memberships;

void updateMulticastGroups() {
    std::set<std::string> groups;
    for (size_t i = 0; i < table.networkRowCount(); i++) {
        const UniverseEntry& row = table.rows()[i];
        if (row.type == E131_MULTICAST) {
            groups.insert(multicastGroup(row.universe));
        }
    }
    memberships.update(groups);
}

// ---- network side ----

void closeE131Socket() {
    closeSocket(bridgeSock);
    memberships.forget();
}

void BridgeShutdownUDP() {
    table.replaceNetworkRows({});
    closeE131Socket();
    closeSocket(ddpSock);
    closeSocket(artnetSock);
}

bool LoadInputUniversesFromFile() {
    universeFileWarnings.withdrawAll();
    std::string path = configPath(UNIVERSES_FILE);
    LogDebug(Loggers::E131Bridge, "Opening File Now %s\n", path.c_str());
    if (!FileExists(path)) {
        LogErr(Loggers::E131Bridge, "Universe file %s does not exist\n", path.c_str());
        return false;
    }
    Json::Value root;
    if (!LoadJsonFromFile(path, root)) {
        LogErr(Loggers::E131Bridge, "Error parsing %s\n", path.c_str());
        return false;
    }
    NetworkInputConfig config = ParseInputUniverses(root);
    for (const std::string& reason : config.refused) {
        std::string text = std::string("Input universes refused in ") + UNIVERSES_FILE + ": " + reason;
        LogWarn(Loggers::E131Bridge, "%s\n", text.c_str());
        universeFileWarnings.raise(text);
    }
    if (config.timeoutMs) {
        expireOffSet = static_cast<uint64_t>(*config.timeoutMs);
    }
    std::vector<UniverseEntry> rows;
    rows.reserve(config.universes.size());
    for (const NetworkUniverseConfig& universe : config.universes) {
        UniverseEntry& row = rows.emplace_back();
        row.active = universe.active;
        row.universe = universe.universe;
        row.size = universe.size;
        row.startAddress = universe.startAddress;
        row.type = universe.type;
        row.priority = universe.priority;
        snprintf(row.unicastAddress, sizeof(row.unicastAddress), "%s", universe.unicastAddress.c_str());
    }
    table.replaceNetworkRows(std::move(rows));
    return true;
}

void InputUniversesPrint() {
    LogInfo(Loggers::E131Bridge, "Universe Count = %d\n", static_cast<int>(table.networkRowCount()));
    for (size_t i = 0; i < table.networkRowCount(); i++) {
        const UniverseEntry& row = table.rows()[i];
        const char* format = row.type == E131_MULTICAST || row.type == E131_UNICAST
                                 ? "E1.31 Universe: %d:%d:%d:%d:%d  %s\n"
                                 : "ArtNet Universe: %d:%d:%d:%d:%d  %s\n";
        LogDebug(Loggers::E131Bridge, format, row.active, row.universe, row.startAddress, row.size, row.type,
                 row.unicastAddress);
    }
}

// The sockets the network side serves.
struct NetworkSockets {
    bool e131 = false;
    bool ddp = false;
    bool artNet = false;
};

// What the table and the setting ask for: without a loaded file only the
// fake bridges (E1.31 and DDP senders are reported); with one DDP always,
// E1.31 for E1.31 rows or the fake bridges, Art-Net for Art-Net rows.
NetworkSockets wantedSockets(bool loaded, bool fake) {
    NetworkSockets wanted;
    if (!fake && !loaded) {
        return wanted;
    }
    wanted.ddp = true;
    bool hasE131 = false;
    for (size_t i = 0; loaded && i < table.networkRowCount(); i++) {
        int type = table.rows()[i].type;
        hasE131 |= type == E131_MULTICAST || type == E131_UNICAST;
        wanted.artNet |= type == ARTNET_A || type == ARTNET_B;
    }
    wanted.e131 = fake || hasE131;
    return wanted;
}

// Stops serving a socket the reload keeps (its callback may change), or
// closes one it no longer wants. A kept socket keeps the datagrams that are
// in flight during the reload.
void releaseSocket(BridgeSocket& s, bool kept) {
    if (kept) {
        unserveSocket(s);
    } else {
        closeSocket(s);
    }
}

// Opens what the table and the setting ask for and keeps what is open
// already; returns whether the universe file was loaded.
bool Bridge_Initialize_Internal(bool fake) {
    LogExcess(Loggers::E131Bridge, "Bridge_Initialize()\n");
    bool loaded = LoadInputUniversesFromFile();
    InputUniversesPrint();
    NetworkSockets wanted = wantedSockets(loaded, fake);
    releaseSocket(ddpSock, wanted.ddp);
    releaseSocket(artnetSock, wanted.artNet);
    if (wanted.e131) {
        unserveSocket(bridgeSock);
    } else {
        closeE131Socket();
    }
    if (wanted.ddp && !ddpSock.open()) {
        ddpSock.fd = openUdpSocket("e131bridge DDP", INADDR_ANY, DDP_PORT, false);
    }
    if (wanted.e131 && !bridgeSock.open()) {
        raiseMulticastMembershipLimit();
        bridgeSock.fd = openUdpSocket("e131bridge", INADDR_ANY, E131_PORT, false);
    }
    if (bridgeSock.open()) {
        updateMulticastGroups();
    }
    if (wanted.artNet) {
        CreateArtNetSocket(INADDR_ANY);
    }
    return loaded;
}

void registerNetworkCallbacks(bool loaded, bool fake) {
    if (loaded) {
        if (bridgeSock.open()) {
            paceSocket(bridgeSock, receiveE131);
        }
        if (ddpSock.open()) {
            paceSocket(ddpSock, receiveDdp);
        }
        if (artnetSock.open()) {
            AddArtNetOpcodeHandler(ARTNET_OP_DMX, Bridge_StoreArtNetData);
            AddArtNetOpcodeHandler(ARTNET_OP_SYNC, Bridge_HandleArtNetSync);
            AddArtNetOpcodeHandler(ARTNET_OP_POLL, Bridge_HandleArtNetPoll);
            paceSocket(artnetSock, receiveArtNet);
        }
    } else if (fake) {
        if (bridgeSock.open()) {
            watchSocket(bridgeSock, [](int fd) { return AddWarningForProtocol(fd, "E1.31"); });
        }
        if (ddpSock.open()) {
            watchSocket(ddpSock, [](int fd) { return AddWarningForProtocol(fd, "DDP"); });
        }
    }
}

void BridgeReloadUDP() {
    table.replaceNetworkRows({});
    bool fake = getSettingInt(FAKE_BRIDGES_SETTING) == 0;
    bool loaded = Bridge_Initialize_Internal(fake);
    registerNetworkCallbacks(loaded, fake);
}

// ---- DMX side ----

// "/dev/" + device, or empty when the name leads outside /dev.
std::string dmxDevicePath(const std::string& device) {
    std::string folder = SystemPath("/dev");
    std::string path = folder + "/" + device;
    if (device.empty() || std::any_of(device.begin(), device.end(), [](unsigned char c) { return c < 0x20; })) {
        return "";
    }
    std::error_code error;
    std::string root = std::filesystem::weakly_canonical(folder, error).string() + "/";
    std::string resolved = std::filesystem::weakly_canonical(path, error).string();
    return !error && startsWith(resolved, root) ? path : "";
}

void closeDmxInputs() {
    for (int fd : table.removeDmxInputs()) {
        // A port that failed was closed then.
        if (fd >= 0) {
            EPollManager::INSTANCE.removeFileDescriptor(fd);
            SerialClose(fd);
        }
    }
}

void openDmxInput(const DmxInputConfig& input) {
    std::string path = dmxDevicePath(input.device);
    int fd = -1;
    if (path.empty()) {
        LogWarn(Loggers::E131Bridge, "DMX input device \"%s\" does not name a device in /dev\n", input.device.c_str());
    } else {
        fd = SerialOpen(path, DMX_BAUD, "N82", false);
    }
    if (fd < 1) {
        dmxFileWarnings.raise("Could not open DMX input device " + input.device);
        return;
    }
    UniverseEntry row;
    row.active = 1;
    row.universe = 0;
    row.size = input.channelCount;
    row.startAddress = input.startAddress - 1;
    row.type = DMX_SERIAL;
    row.fd = fd;
    row.deviceName = input.device;
    table.addDmxInput(std::move(row));
    uint32_t channelCount = static_cast<uint32_t>(std::max(input.channelCount, 0));
    EPollManager::INSTANCE.addFileDescriptor(fd, [channelCount](int port) { return receiveDmx(port, channelCount); });
}

void BridgeReloadDMXInputs() {
    closeDmxInputs();
    dmxFileWarnings.withdrawAll();
    std::string path = configPath(DMX_FILE);
    Json::Value root;
    if (!FileExists(path) || !LoadJsonFromFile(path, root)) {
        return;
    }
    DmxInputsConfig config = ParseDmxInputs(root);
    for (const std::string& reason : config.refused) {
        std::string text = std::string("DMX input refused in ") + DMX_FILE + ": " + reason;
        LogWarn(Loggers::E131Bridge, "%s\n", text.c_str());
        dmxFileWarnings.raise(text);
    }
    for (const DmxInputConfig& input : config.inputs) {
        openDmxInput(input);
    }
}

// ---- Art-Net replies ----

void sendArtPollReplies() {
    uint8_t reply[ARTPOLL_REPLY_SIZE];
    std::string name = getSetting("HostName");
    BuildArtPollReply(reply, name.empty() ? "VYR" : name, static_cast<uint8_t>(atoi(getVyrMajorVersion())),
                      static_cast<uint8_t>(atoi(getVyrMinorVersion())));
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    // One copy per interface, to that interface's own broadcast address:
    // the limited broadcast would leave by one interface only, and pollers
    // elsewhere would never hear of the node or hear the wrong address.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || startsWith(i->ifa_name, "usb") ||
            startsWith(i->ifa_name, "lo")) {
            continue;
        }
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        in_addr_t netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        // Worked out from the netmask: an address added without "brd"
        // reports itself as its broadcast address.
        in_addr_t broadcast = address | ~netmask;
        if (broadcast == address) {
            continue;  // a host route has no one else to tell
        }
        SetArtPollReplyAddress(reply, address);
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_addr.s_addr = broadcast;
        destination.sin_port = htons(ARTNET_PORT);
        sendto(artnetSock.fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&destination),
               sizeof(destination));
    }
    freeifaddrs(list);
}

} // namespace

// ---- packet handlers ----

bool Bridge_StoreData(const uint8_t* datagram, size_t length, uint64_t timeMs) {
    E131Packet packet = DecodeE131(datagram, length);
    switch (packet.kind) {
    case E131Kind::Data: {
        UniverseEntry* row = configuredRow(packet.universe, packet.rootLength, "e1.31");
        if (!row) {
            return false;
        }
        checkSequence(*row, packet.sequence);
        size_t count = std::min(rowChannels(*row), packet.channelCount);
        size_t handed = handOver(packet.channels, static_cast<int64_t>(row->startAddress) - 1, count,
                                 timeMs + expireOffSet, timeMs);
        row->bytesReceived.add(handed);
        row->packetsReceived.add(1);
        return false;
    }
    case E131Kind::Sync:
        table.e131SyncPackets.add(1);
        return true;
    case E131Kind::BadStartCode:
        table.e131Errors.add(1);
        LogDebug(Loggers::E131Bridge, "Unknown e1.31 packet type %d, start code %d\n", packet.rootVector, packet.code);
        return false;
    case E131Kind::UnknownExtended:
        table.e131Errors.add(1);
        LogDebug(Loggers::E131Bridge, "Unknown e1.31 extended packet type %d\n", packet.code);
        return false;
    case E131Kind::UnknownVector:
        table.e131Errors.add(1);
        LogDebug(Loggers::E131Bridge, "Unknown e1.31 packet type %d, start code %d\n", packet.rootVector, packet.code);
        return false;
    case E131Kind::Malformed:
        break;
    }
    table.e131Errors.add(1);
    LogDebug(Loggers::E131Bridge, "Dropped an e1.31 packet of %zu bytes: too short for its kind or its lengths\n",
             length);
    return false;
}

bool Bridge_DispatchArtNetData(const uint8_t* datagram, size_t length, uint64_t timeMs) {
    ArtNetHeader header = DecodeArtNetHeader(datagram, length);
    if (header.kind == ArtNetHeaderKind::Malformed) {
        table.e131Errors.add(1);
        LogDebug(Loggers::E131Bridge, "Dropped an ArtNet packet of %zu bytes: too short for its header\n", length);
        return false;
    }
    if (header.kind != ArtNetHeaderKind::Valid) {
        return false;
    }
    auto it = artNetOpcodeHandlers.find(header.opcode);
    if (it == artNetOpcodeHandlers.end()) {
        return false;
    }
    // A copy, so that the handler may replace or remove itself.
    ArtNetOpcodeHandler handler = it->second;
    return handler(datagram, length, timeMs);
}

bool Bridge_StoreArtNetData(const uint8_t* datagram, size_t length, uint64_t timeMs) {
    if (length < 10 || datagram[9] != 0x50 || datagram[8] != 0) {
        return false;
    }
    ArtDmxPacket packet = DecodeArtDmx(datagram, length);
    if (!packet.valid) {
        table.e131Errors.add(1);
        LogDebug(Loggers::E131Bridge, "Dropped an ArtNet data packet of %zu bytes: too short or its length lies\n",
                 length);
        return false;
    }
    UniverseEntry* row = configuredRow(packet.universe, packet.channelCount, "ArtNet");
    if (!row) {
        return false;
    }
    checkSequence(*row, packet.sequence);
    size_t count = std::min(rowChannels(*row), packet.channelCount);
    row->bytesReceived.add(count);
    row->packetsReceived.add(1);
    handOver(packet.channels, static_cast<int64_t>(row->startAddress) - 1, count, timeMs + expireOffSet, timeMs);
    return false;
}

bool Bridge_HandleArtNetSync(const uint8_t*, size_t, uint64_t) {
    return true;
}

bool Bridge_HandleArtNetPoll(const uint8_t* datagram, size_t length, uint64_t) {
    if (length < 10 || datagram[9] != 0x20 || datagram[8] != 0) {
        return false;
    }
    sendArtPollReplies();
    return false;
}

bool Bridge_StoreDDPData(const uint8_t* datagram, size_t length, uint64_t timeMs) {
    DdpPacket packet = DecodeDdp(datagram, length);
    switch (packet.kind) {
    case DdpKind::ConfigQuery:
        printf("Query config packet: %d \n", packet.destination);
        fflush(stdout);
        return false;
    case DdpKind::StatusQuery:
        printf("Query status packet: %d \n", packet.destination);
        fflush(stdout);
        return false;
    case DdpKind::OtherDestination:
        printf("Unknown packet: %d \n", packet.destination);
        fflush(stdout);
        return false;
    case DdpKind::Malformed:
        table.ddpErrors.add(1);
        LogDebug(Loggers::E131Bridge, "Dropped a DDP packet of %zu bytes: too short or its length lies\n", length);
        return false;
    case DdpKind::Data:
        break;
    }
    table.ddpPackets.add(1);
    if (packet.sequence != 0) {
        if (IsDdpSequenceError(table.ddpLastSequence, packet.sequence)) {
            table.ddpErrors.add(1);
        }
        table.ddpLastSequence = packet.sequence;
    }
    uint64_t first = static_cast<uint64_t>(packet.offset) + 1;
    uint64_t last = static_cast<uint64_t>(packet.offset) + packet.dataLength;
    table.ddpMinChannel.set(std::min(table.ddpMinChannel.get(), first));
    table.ddpMaxChannel.set(std::max(table.ddpMaxChannel.get(), last));
    handOver(packet.data, packet.offset, packet.dataLength, timeMs + expireOffSet, timeMs);
    table.ddpBytes.add(packet.dataLength);
    return packet.push();
}

// ---- public interface ----

void Bridge_Initialize(std::map<int, std::function<bool(int)>>& /*callbacks*/) {
    registerSettingsListener(FAKE_BRIDGES_SETTING, FAKE_BRIDGES_SETTING,
                             [](const std::string&) { BridgeReloadUDP(); });
    FileMonitor::INSTANCE.AddFile(UNIVERSES_FILE, configPath(UNIVERSES_FILE), BridgeReloadUDP, true);
    BridgeReloadUDP();
    FileMonitor::INSTANCE.AddFile(DMX_FILE, configPath(DMX_FILE), BridgeReloadDMXInputs, true);
    BridgeReloadDMXInputs();
}

void Bridge_Shutdown() {
    closeDmxInputs();
    BridgeShutdownUDP();
    pacer.close();
    unregisterSettingsListener(FAKE_BRIDGES_SETTING, FAKE_BRIDGES_SETTING);
    FileMonitor::INSTANCE.RemoveFile(UNIVERSES_FILE, configPath(UNIVERSES_FILE));
    FileMonitor::INSTANCE.RemoveFile(DMX_FILE, configPath(DMX_FILE));
    artNetOpcodeHandlers.clear();
}

bool HasBridgeData() {
    return bridgeDataReceived;
}

void ResetBytesReceived() {
    table.resetCounters();
}

Json::Value GetE131UniverseBytesReceived() {
    return table.statistics();
}

void AddArtNetOpcodeHandler(int opcode, ArtNetOpcodeHandler handler) {
    artNetOpcodeHandlers[opcode] = std::move(handler);
}

void RemoveArtNetOpcodeHandler(int opcode) {
    artNetOpcodeHandlers.erase(opcode);
}

int CreateArtNetSocket(unsigned address) {
    if (!artnetSock.open()) {
        artnetSock.fd = openUdpSocket("ArtNet", address, ARTNET_PORT, true);
    }
    return artnetSock.fd;
}
