/*
 * Keeps several systems in step over UDP: it sends sequence, media and blanking packets to
 * configured remotes, and decodes those that arrive. Init() reads the settings and opens the one
 * socket used both ways; ProcessControlPacket() drains it, and each datagram is checked, counted
 * and then answered, passed to plugins or handed to the registered receivers. Pings fill the table
 * of known systems. One mutex guards the tables, targets and receivers, and is released before
 * plugins or receivers are called.
 */
#include "sync/MultiSync.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "PluginManager.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/version.h"

MultiSync MultiSync::INSTANCE;

namespace {

// Opens each packet, followed by one type byte, which makes a header of five bytes.
constexpr char MAGIC[4] = {'V', 'Y', 'R', 'S'};
// Set only in pings that ask for a reply. The reply leaves it clear, so two systems cannot keep
// answering each other.
constexpr uint8_t PING_ANSWER_REQUESTED = 0x01;
// Large enough for any packet we send; anything bigger is not ours.
constexpr size_t MAX_PACKET = 2048;
// Keeps the longest sync packet at 5 + 4 + 4 + 2 + 1024 = 1039 bytes, well inside MAX_PACKET.
constexpr size_t MAX_FILENAME = 1024;
// A ping carries four texts, so it takes at most 5 + 2 + 4 * (2 + 255) = 1035 bytes.
constexpr size_t MAX_PING_TEXT = 255;
// Datagrams read per wake-up, so that a flood cannot hold the main loop;
// the rest is read on the next pass.
constexpr int MAX_READS = 64;

// Indexed by the packet's type byte and also used as the keys in GetSyncStats(), so the order must
// follow SyncPacketType.
const char* const PACKET_NAMES[] = {"",          "seqOpen",   "seqStart",   "seqStop",
                                    "seqSync",   "mediaOpen", "mediaStart", "mediaStop",
                                    "mediaSync", "blank",     "ping",       "pluginData"};

// Builds a packet field by field, with numbers in little-endian order. PacketReader must read the
// fields in the same order, as nothing in the packet marks them.
class PacketWriter {
public:
    explicit PacketWriter(SyncPacketType type) {
        bytes.assign(MAGIC, MAGIC + sizeof(MAGIC));
        u8(static_cast<uint8_t>(type));
    }
    PacketWriter& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    PacketWriter& u16(uint16_t v) {
        bytes.push_back(v & 0xFF);
        bytes.push_back(v >> 8);
        return *this;
    }
    PacketWriter& u32(uint32_t v) {
        // Shifting gives the same bytes on any host: 300 becomes 2C 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back((v >> shift) & 0xFF);
        }
        return *this;
    }
    // Sends the float's bit pattern, which PacketReader::seconds() turns back.
    PacketWriter& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    // Callers bound the length (file names are refused, ping texts cut).
    PacketWriter& text(const std::string& v) {
        // A 16-bit byte count stands before the text, and no terminator follows it.
        u16(static_cast<uint16_t>(v.size()));
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// The resulting text is also the key of a sender in the system and statistics tables.
std::string dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

struct LocalAddress {
    in_addr address{};
    std::optional<in_addr> broadcast;
    bool loopback = false;
};

// The IPv4 addresses of the interfaces that are up.
std::vector<LocalAddress> localIPv4Addresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        LogWarn(Loggers::Sync, "Cannot list the network addresses of this system: %s\n", strerror(errno));
        return {};
    }
    // Owns the list from here on, so that it is freed on every way out.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
    std::vector<LocalAddress> result;
    for (ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // An interface without an address is listed with a null pointer, so that test must come
        // first.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP)) {
            continue;
        }
        LocalAddress local;
        local.address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        local.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        // Worked out from the netmask: an address added without a broadcast
        // address of its own reports itself as one.
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_netmask) {
            in_addr_t mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
            // A mask of all ones leaves no other host to reach. Otherwise the host bits are set:
            // host 20 in a network with a 24-bit mask gives host 255. Both values are in network
            // byte order, which bitwise operations leave intact.
            if (mask != INADDR_BROADCAST) {
                local.broadcast = in_addr{local.address.s_addr | ~mask};
            }
        }
        result.push_back(local);
    }
    return result;
}

std::string localHostname() {
    std::string name = getSetting("HostName");
    if (name.empty()) {
        char buffer[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte ends the name even if
        // it was cut.
        if (gethostname(buffer, sizeof(buffer) - 1) == 0) {
            name = buffer;
        }
    }
    return name;
}

// The port is given in host order and converted here; the address must already be in network
// order.
sockaddr_in endpoint(in_addr address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    return to;
}

// "a.b.c.d" or "a.b.c.d:port"; the port defaults to ours.
std::optional<sockaddr_in> parseRemote(const std::string& text, int defaultPort) {
    std::string address = text;
    int remotePort = defaultPort;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        // At most five digits keeps std::stoi from overflowing, and the digit test refuses signs
        // and blanks. "70000" gets past this and fails the range check below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        remotePort = std::stoi(digits);
        if (remotePort < 1 || remotePort > 65535) {
            return std::nullopt;
        }
    }
    in_addr parsed{};
    // Accepts numeric addresses only; a host name is refused, not looked up.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return endpoint(parsed, remotePort);
}

struct TypeName {
    int type;
    const char* name;
};

// Searched from the top in both directions, by name and by number, so the first match wins.
const TypeName TYPE_NAMES[] = {
    {0x00, "Unknown"},
    {MultiSync::UNKNOWN_VYR_TYPE, "VYR"},
    {0x10, "Raspberry Pi 3 Model B"},
    {0x11, "Raspberry Pi 3 Model B+"},
    {0x12, "Raspberry Pi 4 Model B"},
    {0x13, "Raspberry Pi 5 Model B"},
    {0x14, "Raspberry Pi Zero 2 W"},
    {0x40, "BeagleBone Black"},
    {0x41, "BeagleBone Black Wireless"},
    {0x42, "BeagleBone Green"},
    {0x43, "BeagleBone Green Wireless"},
    {0x44, "PocketBeagle"},
    {0x80, "Tavrin controller"},
    {0x81, "Tavrin P2"},
    {0x82, "Tavrin P4"},
    {0x83, "Tavrin P8"},
    {0x84, "Tavrin P16"},
    {0x88, "Tavrin F16"},
    {0x89, "Tavrin F48"},
    {0x90, "Tavrin H16"},
    {0xC2, "ESPixelStick"},
    {0xFB, "WLED"},
    {0xFC, "DIYLEDExpress"},
    {0xFD, "HinksPix"},
    {0xFE, "AlphaPix"},
    {0xFF, "SanDevices"},
};

// Controller numbers the table does not name still belong to the vendor's
// range.
constexpr int TAVRIN_FIRST = 0x80;
// Inclusive, as GetTypeString() tests with <=.
constexpr int TAVRIN_LAST = 0xBF;

} // namespace

// Bounds every read by the received length.
class MultiSync::PacketReader {
public:
    // Keeps only a pointer to the datagram, so the buffer must outlive the reader.
    PacketReader(const uint8_t* data, size_t length) : data(data), length(length) {}

    bool magic() {
        const uint8_t* p;
        return take(sizeof(MAGIC), p) && memcmp(p, MAGIC, sizeof(MAGIC)) == 0;
    }
    bool u8(uint8_t& v) {
        const uint8_t* p;
        if (!take(1, p)) {
            return false;
        }
        v = p[0];
        return true;
    }
    bool u32(uint32_t& v) {
        const uint8_t* p;
        if (!take(4, p)) {
            return false;
        }
        // The top byte is widened to unsigned first, because shifting it as an int could run into
        // the sign bit.
        v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        return true;
    }
    // Only finite, non-negative times make sense as a position in a file.
    bool seconds(float& v) {
        uint32_t bits;
        if (!u32(bits)) {
            return false;
        }
        v = std::bit_cast<float>(bits);
        // The value is already written when this fails, so a caller must drop the packet on false.
        return std::isfinite(v) && v >= 0;
    }
    bool text(std::string& v) {
        const uint8_t* p;
        if (!take(2, p)) {
            return false;
        }
        // A length of zero is valid and gives an empty text.
        size_t size = p[0] | (p[1] << 8);
        if (!take(size, p)) {
            return false;
        }
        v.assign(reinterpret_cast<const char*>(p), size);
        return true;
    }
    // What follows the fields read so far; for plugin data that is everything behind the header.
    const uint8_t* rest() const { return data + position; }
    size_t restLength() const { return length - position; }

private:
    bool take(size_t count, const uint8_t*& p) {
        // Comparing with what is left, instead of adding to the position, cannot overflow, since
        // the position never passes the length.
        if (length - position < count) {
            return false;
        }
        p = data + position;
        position += count;
        return true;
    }

    const uint8_t* data;
    size_t length;
    size_t position = 0;
};

MultiSync::~MultiSync() {
    std::lock_guard<std::mutex> guard(lock);
    closeSocketLocked();
}

// Can be called again to apply changed settings: the old socket is closed and the tables are
// emptied, but registered receivers stay. Settings are read and parsed before the lock is taken. A
// remote that cannot be parsed is skipped and does not fail the call.
bool MultiSync::Init() {
    int configuredPort = getSettingInt("MultiSyncPort");
    std::vector<Target> configuredRemotes;
    for (const std::string& field : split(getSetting("MultiSyncRemotes"), ',')) {
        std::string address = TrimWhiteSpace(field);
        if (address.empty()) {
            continue;
        }
        std::optional<sockaddr_in> remote = parseRemote(address, configuredPort);
        if (!remote) {
            LogWarn(Loggers::Sync,
                    "MultiSyncRemotes: \"%s\" is not an IPv4 address, optionally followed by \":port\"; it gets "
                    "no sync\n",
                    escapeForLog(address).c_str());
            continue;
        }
        configuredRemotes.push_back(Target{*remote});
    }
    int configuredMode = getVyrmode();
    bool configuredBroadcast = getSettingInt("MultiSyncBroadcast") != 0;

    std::lock_guard<std::mutex> guard(lock);
    // The old socket has to go before the bind below, which may ask for the same port.
    closeSocketLocked();
    systems.clear();
    stats.clear();
    last.reset();
    lastPingMS.reset();
    port = configuredPort;
    mode = configuredMode;
    broadcastPings = configuredBroadcast;
    remotes = std::move(configuredRemotes);

    // Non-blocking, because ProcessControlPacket() reads until the socket has nothing left and
    // must then return, not wait.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(Loggers::Sync, "Cannot create the multi-system sync socket: %s\n", strerror(errno));
        return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Without this option the system refuses to send to a broadcast address, which the pings rely
    // on.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in any = endpoint(in_addr{htonl(INADDR_ANY)}, configuredPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        LogErr(Loggers::Sync,
               "Cannot listen for multi-system sync on UDP port %d: %s. Stop the program that holds "
               "the port or choose another one with the setting MultiSyncPort\n",
               port.load(), strerror(errno));
        close(fd);
        return false;
    }
    // Published only once it is bound. After a failure above it stays at -1, which makes reading
    // and sending return early.
    controlSock.store(fd);
    // Sync counts as being sent only in master mode and with at least one remote that parsed.
    sending.store(mode == MASTER_MODE && !remotes.empty(), std::memory_order_release);
    LogInfo(Loggers::Sync, "Multi-system sync on UDP port %d in %s mode with %zu remote(s)%s\n", port.load(),
            getVyrmodeStr(mode.load()).c_str(), remotes.size(), sendingSync() ? ", sending sync" : "");
    return true;
}

// Unlike Init(), this also drops the receivers, so they have to be registered again afterwards.
void MultiSync::ShutdownSync() {
    std::lock_guard<std::mutex> guard(lock);
    closeSocketLocked();
    remotes.clear();
    systems.clear();
    stats.clear();
    receivers.clear();
    last.reset();
    lastPingMS.reset();
}

void MultiSync::closeSocketLocked() {
    // Senders are told to stop before the descriptor goes away.
    sending.store(false, std::memory_order_release);
    // The exchange leaves -1 behind, so a second call finds nothing to close.
    int fd = controlSock.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

// Expects to be called when the socket is readable, though a call with nothing waiting just
// returns. With pingOnly set, pings are still handled and other valid packets are counted but not
// acted on.
void MultiSync::ProcessControlPacket(bool pingOnly) {
    int fd = controlSock.load();
    if (fd < 0) {
        return;
    }
    uint8_t buffer[MAX_PACKET];
    for (int i = 0; i < MAX_READS; i++) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC reports the datagram's real length, so an oversized one
        // is recognised instead of being parsed from its first bytes.
        ssize_t received = recvfrom(fd, buffer, sizeof(buffer), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            // These codes mean an empty queue or an interrupted call, so they end the pass without
            // a warning.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                LogWarn(Loggers::Sync, "Reading the multi-system sync socket failed: %s\n", strerror(errno));
            }
            return;
        }
        if (from.sin_family != AF_INET) {
            continue;
        }
        if (static_cast<size_t>(received) > sizeof(buffer)) {
            countMalformed(dotted(from.sin_addr), "oversized");
            continue;
        }
        handlePacket(buffer, received, from, pingOnly);
    }
}

// Checks the header, decodes the fields for the type and only then counts the packet as received.
// Anything that fails on the way is counted as malformed instead, so no packet adds to both
// counts.
void MultiSync::handlePacket(const uint8_t* data, size_t length, const sockaddr_in& from, bool pingOnly) {
    std::string sender = dotted(from.sin_addr);
    PacketReader reader(data, length);
    uint8_t typeByte = 0;
    if (!reader.magic() || !reader.u8(typeByte)) {
        countMalformed(sender, "no packet header");
        return;
    }
    // The type byte later indexes the counters and PACKET_NAMES, so both ends must be checked
    // here.
    if (typeByte < static_cast<uint8_t>(SyncPacketType::SeqOpen) || typeByte >= PACKET_TYPES) {
        countMalformed(sender, "unknown packet type");
        return;
    }
    SyncEvent event;
    event.type = static_cast<SyncPacketType>(typeByte);
    event.sender = sender;
    bool complete = true;
    switch (event.type) {
    case SyncPacketType::Ping:
        handlePing(reader, sender, from);
        return;
    case SyncPacketType::Blank:
    case SyncPacketType::PluginData:
        break;
    case SyncPacketType::SeqSync:
        // Decoding stops at the first field that fails. The order must match SendSeqSyncPacket().
        complete = reader.u32(event.frame) && reader.seconds(event.seconds) && reader.text(event.filename);
        break;
    case SyncPacketType::MediaSync:
        complete = reader.seconds(event.seconds) && reader.text(event.filename);
        break;
    default:
        // Open, start and stop packets, for sequences and media alike, carry just a file name.
        complete = reader.text(event.filename);
        break;
    }
    if (!complete) {
        countMalformed(sender, "truncated or invalid fields");
        return;
    }
    {
        // Counted before the mode is looked at, so packets ignored below still show in the
        // statistics. The block ends the lock before plugins or receivers run.
        std::lock_guard<std::mutex> guard(lock);
        stats[sender].received[typeByte]++;
    }
    // Plugins get their data in every mode; only pingOnly holds it back.
    if (event.type == SyncPacketType::PluginData) {
        if (!pingOnly) {
            PluginManager::INSTANCE.multiSyncData(reader.rest(), static_cast<int>(reader.restLength()));
        }
        return;
    }
    if (pingOnly || mode != REMOTE_MODE) {
        LogExcess(Loggers::Sync, "Ignoring %s packet from %s: not a remote\n", PACKET_NAMES[typeByte], sender.c_str());
        return;
    }
    applySync(event);
}

// Works in every mode, so systems find each other whatever their role. All fields are read before
// anything is recorded, and a truncated ping leaves the table as it was.
void MultiSync::handlePing(PacketReader& reader, const std::string& sender, const sockaddr_in& from) {
    uint8_t flags = 0;
    uint8_t senderMode = 0;
    System system;
    if (!reader.u8(flags) || !reader.u8(senderMode) || !reader.text(system.hostname) ||
        !reader.text(system.uuid) || !reader.text(system.version) || !reader.text(system.platform)) {
        countMalformed(sender, "truncated ping");
        return;
    }
    // Our own broadcasts come back to us.
    if (isOwnPacket(from)) {
        return;
    }
    system.mode = senderMode;
    system.lastSeenMS = GetTimeMS();
    bool known;
    {
        std::lock_guard<std::mutex> guard(lock);
        stats[sender].received[static_cast<size_t>(SyncPacketType::Ping)]++;
        // Looked up before the assignment below, which would make every sender look known. It
        // limits the log line to the first ping from an address.
        known = systems.count(sender) != 0;
        systems[sender] = system;
    }
    if (!known) {
        LogInfo(Loggers::Sync, "Found system %s (%s, %s mode, version %s)\n", sender.c_str(),
                system.hostname.c_str(), getVyrmodeStr(system.mode).c_str(), system.version.c_str());
    }
    if (flags & PING_ANSWER_REQUESTED) {
        // Built before locking, since it reads settings and possibly the host name.
        std::vector<uint8_t> answer = pingPacket(false);
        std::lock_guard<std::mutex> guard(lock);
        // The reply goes to the address and port the ping came from, not to the configured port.
        // The target is temporary, so it remembers no earlier send error.
        Target target{from};
        sendToLocked(answer, target);
    }
}

// Takes the lock itself, so it must not be called with the lock held.
void MultiSync::countMalformed(const std::string& sender, const char* reason) {
    LogDebug(Loggers::Sync, "Dropping a multi-system sync packet from %s: %s\n", sender.c_str(), reason);
    std::lock_guard<std::mutex> guard(lock);
    stats[sender].malformed++;
}

void MultiSync::applySync(const SyncEvent& event) {
    LogDebug(Loggers::Sync, "Sync from %s: %s \"%s\" frame %u at %.3f s\n", event.sender.c_str(),
             PACKET_NAMES[static_cast<size_t>(event.type)], event.filename.c_str(), event.frame, event.seconds);
    std::vector<Receiver> toCall;
    {
        std::lock_guard<std::mutex> guard(lock);
        last = event;
        for (const auto& [handle, receiver] : receivers) {
            // The receivers are copied and called without the lock, so one may add or remove
            // receivers or call lastSync() without a deadlock. One removed after the copy was made
            // still gets this event.
            toCall.push_back(receiver);
        }
    }
    for (const Receiver& receiver : toCall) {
        receiver(event);
    }
}

bool MultiSync::isOwnPacket(const sockaddr_in& from) const {
    // The cheap port test comes first and spares listing the interfaces. A sender on this machine
    // that uses another port is not taken for ourselves.
    if (ntohs(from.sin_port) != port) {
        return false;
    }
    for (const LocalAddress& local : localIPv4Addresses()) {
        if (local.address.s_addr == from.sin_addr.s_addr) {
            return true;
        }
    }
    return false;
}

// Lists this system once for each non-loopback address, then the systems heard from by ping. With
// expireStale set, entries silent for longer than STALE_AFTER_MS are removed from the table, not
// merely left out of the result.
Json::Value MultiSync::GetSystems(bool localOnly, bool expireStale) {
    Json::Value result;
    Json::Value& list = result["systems"] = Json::Value(Json::arrayValue);
    std::string hostname = localHostname();
    for (const LocalAddress& local : localIPv4Addresses()) {
        if (local.loopback) {
            continue;
        }
        Json::Value self;
        self["hostname"] = hostname;
        self["address"] = dotted(local.address);
        self["uuid"] = getSetting("SystemUUID");
        self["version"] = getVyrVersion();
        self["platform"] = getPlatform();
        self["mode"] = getVyrmodeStr(getVyrmode());
        self["local"] = true;
        list.append(self);
    }
    if (localOnly) {
        return result;
    }
    uint64_t now = GetTimeMS();
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = systems.begin(); it != systems.end();) {
        const System& system = it->second;
        uint64_t age = now - system.lastSeenMS;
        if (expireStale && age > STALE_AFTER_MS) {
            // Erasing invalidates the iterator, so the loop goes on from the one returned.
            it = systems.erase(it);
            continue;
        }
        Json::Value entry;
        entry["hostname"] = system.hostname;
        entry["address"] = it->first;
        entry["uuid"] = system.uuid;
        entry["version"] = system.version;
        entry["platform"] = system.platform;
        entry["mode"] = getVyrmodeStr(system.mode);
        entry["local"] = false;
        // Whole seconds, rounded down: 12900 ms is reported as 12.
        entry["lastSeen"] = static_cast<Json::UInt64>(age / 1000);
        list.append(entry);
        ++it;
    }
    return result;
}

Json::Value MultiSync::GetSyncStats() {
    Json::Value result;
    Json::Value& list = result["systems"] = Json::Value(Json::arrayValue);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [address, counts] : stats) {
        Json::Value entry;
        entry["address"] = address;
        auto system = systems.find(address);
        // A sender can have counts without ever having sent a valid ping; its host name is then
        // empty.
        entry["hostname"] = system == systems.end() ? "" : system->second.hostname;
        // Starts at 1 because slot 0 stands for no packet type.
        for (size_t type = 1; type < PACKET_TYPES; type++) {
            entry[PACKET_NAMES[type]] = counts.received[type];
        }
        entry["malformed"] = counts.malformed;
        entry["refused"] = counts.refused;
        list.append(entry);
    }
    return result;
}

void MultiSync::ResetSyncStats() {
    std::lock_guard<std::mutex> guard(lock);
    stats.clear();
}

// Asks every system reached to answer, so the table fills without waiting for their own periodic
// pings.
void MultiSync::Discover() {
    sendPing(true);
}

void MultiSync::PeriodicPing() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // With no ping sent since Init(), the first call pings at once. A ping from Discover()
        // also restarts the interval.
        if (lastPingMS && GetTimeMS() - *lastPingMS < PING_INTERVAL_MS) {
            return;
        }
    }
    // Called after the block has released the lock, because sendPing() takes it again.
    sendPing(false);
}

std::vector<uint8_t> MultiSync::pingPacket(bool answerRequested) const {
    PacketWriter packet(SyncPacketType::Ping);
    // The field order must match handlePing(). Each text is cut to its first 255 bytes.
    packet.u8(answerRequested ? PING_ANSWER_REQUESTED : 0)
        .u8(static_cast<uint8_t>(getVyrmode()))
        .text(localHostname().substr(0, MAX_PING_TEXT))
        .text(getSetting("SystemUUID").substr(0, MAX_PING_TEXT))
        .text(std::string(getVyrVersion()).substr(0, MAX_PING_TEXT))
        .text(getPlatform().substr(0, MAX_PING_TEXT));
    return packet.bytes;
}

// Broadcasts on each suitable interface if enabled, and also sends to every configured remote,
// which broadcasts may not reach.
void MultiSync::sendPing(bool answerRequested) {
    std::vector<uint8_t> packet = pingPacket(answerRequested);
    // Listed before taking the lock: the senders on the output thread wait for it.
    std::vector<Target> targets;
    if (broadcastPings.load()) {
        for (const LocalAddress& local : localIPv4Addresses()) {
            if (!local.loopback && local.broadcast) {
                targets.push_back(Target{endpoint(*local.broadcast, port.load())});
            }
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    if (controlSock.load() < 0) {
        return;
    }
    // Noted before sending, so failed sends are not retried until the next interval.
    lastPingMS = GetTimeMS();
    for (Target& target : targets) {
        sendToLocked(packet, target);
    }
    for (Target& target : remotes) {
        sendToLocked(packet, target);
    }
}

// Sends one packet to all remotes under the lock, and quietly does nothing while no socket is
// open. A failure at one remote does not keep the packet from the others.
void MultiSync::sendToRemotes(const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> guard(lock);
    if (controlSock.load() < 0) {
        return;
    }
    for (Target& target : remotes) {
        sendToLocked(packet, target);
    }
}

// Needs the lock held, as it updates the target. Logging follows changes of the error only: three
// failures with the same error and then a success give one warning and one notice.
void MultiSync::sendToLocked(const std::vector<uint8_t>& packet, Target& target) {
    ssize_t sent = sendto(controlSock.load(), packet.data(), packet.size(), 0,
                          reinterpret_cast<const sockaddr*>(&target.address), sizeof(target.address));
    // Saved at once, since later calls may overwrite errno.
    int error = sent < 0 ? errno : 0;
    if (error && error != target.lastError) {
        LogWarn(Loggers::Sync, "Cannot send multi-system sync to %s: %s\n", dotted(target.address.sin_addr).c_str(),
                strerror(error));
    } else if (!error && target.lastError) {
        LogInfo(Loggers::Sync, "Sending multi-system sync to %s works again\n", dotted(target.address.sin_addr).c_str());
    }
    target.lastError = error;
}

namespace {

// A file name that does not fit a packet cannot be synced; the remotes then
// simply keep what they play.
bool fitsPacket(const std::string& filename) {
    if (filename.size() <= MAX_FILENAME) {
        return true;
    }
    LogWarn(Loggers::Sync, "Not sending sync for a file name of %zu bytes (at most %zu fit a packet)\n",
            filename.size(), MAX_FILENAME);
    return false;
}

// Builds the layout shared by the open, start and stop packets, which handlePacket() reads in its
// default case.
std::vector<uint8_t> filePacket(SyncPacketType type, const std::string& filename) {
    return PacketWriter(type).text(filename).bytes;
}

} // namespace

void MultiSync::SendSeqOpenPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::SeqOpen, filename));
    }
}

void MultiSync::SendSeqSyncStartPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::SeqStart, filename));
    }
}

void MultiSync::SendSeqSyncStopPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::SeqStop, filename));
    }
}

void MultiSync::SendSeqSyncPacket(const std::string& filename, int frame, float seconds) {
    if (fitsPacket(filename)) {
        // The position goes before the name, in the order handlePacket() expects: frame, seconds,
        // file name.
        sendToRemotes(PacketWriter(SyncPacketType::SeqSync).u32(frame).f32(seconds).text(filename).bytes);
    }
}

void MultiSync::SendMediaOpenPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::MediaOpen, filename));
    }
}

void MultiSync::SendMediaSyncStartPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::MediaStart, filename));
    }
}

void MultiSync::SendMediaSyncStopPacket(const std::string& filename) {
    if (fitsPacket(filename)) {
        sendToRemotes(filePacket(SyncPacketType::MediaStop, filename));
    }
}

void MultiSync::SendMediaSyncPacket(const std::string& filename, float seconds) {
    if (fitsPacket(filename)) {
        // Media has no frame number, so only the time in seconds precedes the name.
        sendToRemotes(PacketWriter(SyncPacketType::MediaSync).f32(seconds).text(filename).bytes);
    }
}

void MultiSync::SendBlankingDataPacket() {
    // The header alone is the whole message, five bytes.
    sendToRemotes(PacketWriter(SyncPacketType::Blank).bytes);
}

int MultiSync::addReceiver(Receiver receiver) {
    std::lock_guard<std::mutex> guard(lock);
    // Handles only count up, so a removed receiver's handle is not given to a later one.
    int handle = nextReceiver++;
    receivers[handle] = std::move(receiver);
    return handle;
}

void MultiSync::removeReceiver(int handle) {
    std::lock_guard<std::mutex> guard(lock);
    // An unknown handle is ignored, so removing twice does no harm.
    receivers.erase(handle);
}

std::optional<SyncEvent> MultiSync::lastSync() const {
    std::lock_guard<std::mutex> guard(lock);
    return last;
}

// Lets code outside this class record that it turned down a sender's request; the count appears as
// "refused" in GetSyncStats().
void MultiSync::countRefused(const std::string& sender) {
    std::lock_guard<std::mutex> guard(lock);
    stats[sender].refused++;
}

// The name must match exactly, including case; anything else gets the general type.
int MultiSync::ModelStringToType(const std::string& model) {
    for (const TypeName& entry : TYPE_NAMES) {
        if (model == entry.name) {
            return entry.type;
        }
    }
    return UNKNOWN_VYR_TYPE;
}

std::string MultiSync::GetTypeString(int type, bool withNumber) {
    // Sets the fallback that a table entry then replaces: 0x85 has no entry and keeps the vendor's
    // general name, while 0x82 gets its own.
    std::string name = type >= TAVRIN_FIRST && type <= TAVRIN_LAST ? "Tavrin controller" : "Unknown";
    for (const TypeName& entry : TYPE_NAMES) {
        if (entry.type == type) {
            name = entry.name;
            break;
        }
    }
    if (withNumber) {
        char number[16];
        // At least two hex digits, so type 1 is shown as 0x01.
        snprintf(number, sizeof(number), " (0x%02X)", type);
        name += number;
    }
    return name;
}
