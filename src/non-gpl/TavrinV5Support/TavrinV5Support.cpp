/*
 * Schedules command packets for chains of smart receivers and passes their answers on to
 * OutputMonitor. Setup goes through addListeners, which claims pins and starts the PRU program,
 * and addReceiverChain, which files each chain by mux and listener. After that
 * generateDynamicPacket is called once per frame: it steps through the muxes with currentMux and
 * muxFrameCounter and picks a packet for the front chain of each listener. processListenerData
 * takes the other direction, from PRU samples through serial bytes and a decoded packet to the
 * chain with the matching port number. User requests wait in `pending`, the one member guarded by
 * a lock.
 */
#include "TavrinV5Support.h"

#include <algorithm>
#include <cstring>

#include "OutputMonitor.h"
#include "base/files.h"
#include "base/log.h"
#include "channeloutput/PixelString.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

const char* const LISTENER_PROGRAM = "/opt/vyr/src/non-gpl/TavrinV5Support/TavrinV5PRUListener_pru0.out";

// The listener program's words in PRU 0's data RAM.
constexpr size_t LISTENER_STOP = 0;
constexpr size_t LISTENER_COUNT = 4;
constexpr uint32_t LISTENER_STOP_VALUE = 0xFFFF;
constexpr uint32_t MAX_SAMPLES = 12288;
// The program may still be writing a few samples past the count.
constexpr size_t SAMPLE_SLACK = 8;

// Counted from a start bit's first sample, the start bit covers samples 0 to 4, data bit 0 covers
// 5 to 9 and the stop bit 45 to 49.
constexpr size_t SAMPLES_PER_BIT = 5;
// From a start bit's first sample to the middle of data bit 0, and to the
// middle of the stop bit, where the search for the next start begins.
constexpr size_t FIRST_DATA_SAMPLE = 7;
constexpr size_t NEXT_SEARCH = 47;

// {"startChannels": [0, after each receiver's marker ..., total]} for a V5
// port; {"startChannels": [0]} for any other, or none.
Json::Value portConfig(const PixelString* port) {
    Json::Value starts(Json::arrayValue);
    starts.append(0);
    // With segments of 300 channels, a marker of 0 and 150 channels, the list becomes [0, 300,
    // 450]. Six markers give eight entries, the most encodeConfig accepts; with more, the config
    // packet is refused.
    if (port && port->smartReceiverType == 3) {
        int sum = 0;
        for (const VirtualString& vs : port->virtualStrings) {
            sum += vs.chMapLen;
            if (vs.isTavrinV5SmartReceiver()) {
                starts.append(sum);
            }
        }
        starts.append(sum);
    }
    Json::Value object;
    object["startChannels"] = starts;
    return object;
}

} // namespace

std::vector<uint8_t> decodeOversampledSerial(const uint8_t* samples, size_t count, uint8_t mask) {
    // Reading past the end as high lets the loops below look ahead without bounds checks. A byte
    // cut off by the end gets ones for its missing bits.
    auto high = [&](size_t at) { return at >= count || (samples[at] & mask) != 0; };
    std::vector<uint8_t> bytes;
    size_t at = 0;
    while (true) {
        // Idle samples are skipped here, so gaps of any length between bytes are fine.
        while (at < count && high(at)) {
            at++;
        }
        if (at >= count) {
            return bytes;
        }
        uint8_t byte = 0;
        for (size_t bit = 0; bit < 8; bit++) {
            // A start bit at sample 10 puts the reads at 17, 22 and so on up to 52, each in the
            // middle of its bit, where small timing errors do the least harm.
            if (high(at + FIRST_DATA_SAMPLE + SAMPLES_PER_BIT * bit)) {
                byte |= static_cast<uint8_t>(1u << bit);
            }
        }
        bytes.push_back(byte);
        // Resuming in the middle of the stop bit rather than after it still catches a next start
        // bit that comes up to two samples early.
        at += NEXT_SEARCH;
    }
}

TavrinV5Support::ReceiverChain::ReceiverChain(PixelString* p0, PixelString* p1, PixelString* p2, PixelString* p3,
                                              int listener, int mux)
    : ports{p0, p1, p2, p3}, listener(listener), mux(mux) {
    for (const PixelString* port : ports) {
        if (!port) {
            continue;
        }
        const auto& segments = port->virtualStrings;
        const int markers = static_cast<int>(std::count_if(
            segments.begin(), segments.end(), [](const VirtualString& vs) { return vs.isTavrinV5SmartReceiver(); }));
        // Each marker separates two receivers, so a port with two markers has three. The longest
        // port decides for the chain, and a chain without markers still counts as one receiver.
        receiverCount = std::max(receiverCount, 1 + markers);
    }
}

// Needs a first port, while the other three may be null. Packets, pending actions and replies are
// all matched to a chain by this number.
int TavrinV5Support::ReceiverChain::portNumber() const { return ports[0]->portNumber; }

bool TavrinV5Support::ReceiverChain::generateConfigPacket(uint8_t* dest) const {
    // Chains without a type 3 port get no config packet, and `dest` stays as it was.
    if (std::none_of(ports.begin(), ports.end(), [](const PixelString* p) { return p && p->smartReceiverType == 3; })) {
        return false;
    }
    Json::Value command;
    command["type"] = "config";
    for (const PixelString* port : ports) {
        command["ports"].append(portConfig(port));
    }
    return encodeTavrinV5Packet(command, dest);
}

// Hands out the receivers in rotation: with three of them the calls ask 0, 1, 2 and then 0 again.
bool TavrinV5Support::ReceiverChain::generateQueryPacket(uint8_t* dest) {
    if (nextReceiver >= receiverCount) {
        nextReceiver = 0;
    }
    return generateQueryPacket(dest, nextReceiver++);
}

bool TavrinV5Support::ReceiverChain::generateQueryPacket(uint8_t* dest, int receiver) const {
    Json::Value command;
    command["type"] = "query";
    command["receiver"] = receiver;
    return encodeTavrinV5Packet(command, dest);
}

// `port` counts from 0 within the chain; the encoder refuses anything outside 0 to 3, as well as a
// negative receiver.
bool TavrinV5Support::ReceiverChain::generateToggleEFusePacket(uint8_t* dest, int receiver, int port) const {
    Json::Value command;
    command["type"] = "toggleFuse";
    command["receiver"] = receiver;
    command["port"] = port;
    return encodeTavrinV5Packet(command, dest);
}

bool TavrinV5Support::ReceiverChain::generateResetEFusePacket(uint8_t* dest, int receiver, int port) const {
    Json::Value command;
    command["type"] = "resetFuses";
    command["receiver"] = receiver;
    command["port"] = port;
    return encodeTavrinV5Packet(command, dest);
}

// The two packets differ only in their phase and checksum. `dest1` is already filled by the time
// the second is encoded.
bool TavrinV5Support::ReceiverChain::generateNumberPackets(uint8_t* dest1, uint8_t* dest2) const {
    Json::Value command;
    command["type"] = "number";
    command["port"] = portNumber();
    command["phase"] = 1;
    if (!encodeTavrinV5Packet(command, dest1)) {
        return false;
    }
    command["phase"] = 2;
    return encodeTavrinV5Packet(command, dest2);
}

bool TavrinV5Support::ReceiverChain::generateSetFusesPacket(uint8_t* dest, bool state) const {
    Json::Value command;
    command["type"] = "setFuses";
    command["state"] = state ? 1 : 0;
    return encodeTavrinV5Packet(command, dest);
}

// Leaving out the receiver is what makes the encoder address all receivers;
// generateResetEFusePacket names one receiver and port instead.
bool TavrinV5Support::ReceiverChain::generateResetFusesPacket(uint8_t* dest) const {
    Json::Value command;
    command["type"] = "resetFuses";
    return encodeTavrinV5Packet(command, dest);
}

bool TavrinV5Support::ReceiverChain::generatePixelCountPacket(uint8_t* dest) const {
    Json::Value command;
    command["type"] = "pixelCount";
    return encodeTavrinV5Packet(command, dest);
}

void TavrinV5Support::ReceiverChain::handleQueryResponse(const Json::Value& reply) const {
    const int numPorts = reply["numPorts"].isInt() ? reply["numPorts"].asInt() : 0;
    const int index = reply["index"].isInt() ? reply["index"].asInt() : -1;
    const Json::Value& states = reply["ports"];
    // Bounded by both the stated count and the array's real size, so a reply that isn't complete
    // can't be read past its end.
    for (int i = 0; i < numPorts && states.isArray() && i < static_cast<int>(states.size()); i++) {
        const Json::Value& state = states[i];
        OutputMonitor::INSTANCE.setSmartReceiverInfo(portNumber() + i % 4, index, state["fuseOn"].asBool(),
                                                     state["fuseBlown"].asBool(), state["current"].asInt(),
                                                     state["pixelCount"].asInt());
    }
}

// The slack leaves room for the extra samples processListenerData copies beyond the count.
TavrinV5Support::TavrinV5Support() : samples(MAX_SAMPLES + SAMPLE_SLACK) {
    // Runs on the thread that switched the port, so it only stores the request under the lock.
    // There is one slot: a second request that arrives before a frame picks up the first replaces
    // it.
    OutputMonitor::INSTANCE.setReceiverActionCallback([this](int port, int receiver, const std::string& action) {
        std::lock_guard<std::mutex> guard(pendingLock);
        pending = PendingAction{port, receiver, action};
    });
}

TavrinV5Support::~TavrinV5Support() {
    // Comes first because the callback holds `this` and would otherwise outlive the object.
    OutputMonitor::INSTANCE.setReceiverActionCallback(nullptr);
    for (const Listener& listener : listeners) {
        PinCapabilities::getPinByName(listener.pin).configPin("gpio_pu", false, "");
    }
    if (listenerPru) {
        // The stop word is written while the PRU still runs, before stop() is called on it.
        BBBPru::storeWord(listenerPru->dataRAM, LISTENER_STOP, LISTENER_STOP_VALUE);
        listenerPru->stop();
    }
}

void TavrinV5Support::addListeners(const Json::Value& config) {
    for (const Json::Value& entry : config["listenerPins"]) {
        const std::string name = entry.isObject() && entry["pin"].isString() ? entry["pin"].asString() : "";
        const auto* pin = dynamic_cast<const BBBPinCapabilities*>(PinCapabilities::getPinByName(name).ptr());
        // Only inputs 0 to 7 qualify because a sample is one byte and the mask selects one of its
        // bits: input 3 gives the mask 0x08.
        if (!pin || pin->pru0Pin < 0 || pin->pru0Pin > 7) {
            LogWarn(Loggers::ChannelOut, "V5 receivers: listener pin \"%s\" is not a PRU 0 input; it is skipped\n",
                    name.c_str());
            continue;
        }
        pin->configPin("pru0in", false, "TavrinV5 Listener");
        listeners.push_back(Listener{name, static_cast<uint8_t>(1u << pin->pru0Pin)});
    }
    if (!listeners.empty()) {
        listenerPru = BBBPru::Open(0);
        if (listenerPru && !listenerPru->run(SystemPath(LISTENER_PROGRAM))) {
            // A null listenerPru marks the listener as unavailable: processListenerData then
            // returns at once, while packets are still generated. The listeners stay listed so
            // that the destructor can give their pins back.
            listenerPru.reset();
        }
        if (!listenerPru) {
            LogWarn(Loggers::ChannelOut, "V5 receivers: the listener program could not be started on PRU 0; "
                                         "receiver status is not read\n");
        }
    }
    for (const Json::Value& entry : config["muxPins"]) {
        const std::string name = entry.isString() ? entry.asString() : "";
        const PinCapabilities* pin = PinCapabilities::getPinByName(name).ptr();
        if (!pin) {
            LogWarn(Loggers::ChannelOut, "V5 receivers: mux pin \"%s\" does not exist; it is skipped\n", name.c_str());
            continue;
        }
        pin->configPin("gpio", true, "TavrinV5 Mux Pin");
        // All pins low selects mux 0, which matches the initial currentMux.
        pin->setValue(false);
        // The position in this list decides which bit of the mux number a pin carries, starting
        // with the lowest.
        muxPins.push_back(pin);
    }
}

TavrinV5Support::ReceiverChain* TavrinV5Support::addReceiverChain(PixelString* p0, PixelString* p1, PixelString* p2,
                                                                  PixelString* p3, int listener, int mux) {
    // `chains` owns the object. The raw pointers in chainsByMux and the returned one stay valid
    // when the vector grows, since only the unique_ptrs move.
    chains.push_back(std::make_unique<ReceiverChain>(p0, p1, p2, p3, listener, mux));
    ReceiverChain* chain = chains.back().get();
    // Both vectors grow together because generateDynamicPacket uses currentMux as an index into
    // each. Mux numbers that are passed over get an empty map and 0 frames.
    if (static_cast<int>(chainsByMux.size()) <= mux) {
        chainsByMux.resize(mux + 1);
        framesPerMux.resize(mux + 1, 0);
    }
    chainsByMux[mux][listener].push_back(chain);
    int frames = 0;
    for (const auto& [number, list] : chainsByMux[mux]) {
        for (const ReceiverChain* c : list) {
            frames += c->receiverCount;
        }
    }
    framesPerMux[mux] = std::max(framesPerMux[mux], frames);
    return chain;
}

// Writes the number in binary to the pins: mux 2 on two pins sets the first low and the second
// high. The number must be below framesPerMux.size() by the time generateDynamicPacket next runs
// with chains present.
void TavrinV5Support::setCurrentMux(int mux) {
    currentMux = mux;
    for (size_t bit = 0; bit < muxPins.size(); bit++) {
        muxPins[bit]->setValue(((mux >> bit) & 1) != 0);
    }
}

void TavrinV5Support::selectNextMux() {
    if (currentMux + 1 < static_cast<int>(framesPerMux.size())) {
        setCurrentMux(currentMux + 1);
        return;
    }
    // Reached after the last mux, so a pixel-count request ends once the cycle is complete. With a
    // single mux, the pins are not written again.
    countingPixels = false;
    if (currentMux != 0) {
        setCurrentMux(0);
    }
}

bool TavrinV5Support::takePendingAction(const ReceiverChain& chain, PendingAction& action) {
    std::lock_guard<std::mutex> guard(pendingLock);
    // A chain covers four consecutive numbers, so one at port 8 takes requests for 8 to 11. A
    // request for another chain stays pending until that chain's turn.
    if (pending.port < chain.portNumber() || pending.port > chain.portNumber() + 3) {
        return false;
    }
    action = pending;
    // Cleared under the same lock as the copy, so a request is carried out once and a newer one
    // can't be wiped out in between.
    pending = PendingAction{};
    return true;
}

// A user's request goes before a pixel count, and that before the status query.
bool TavrinV5Support::generateChainPacket(ReceiverChain& chain, uint8_t* dest, bool& expectReply) {
    PendingAction action;
    if (takePendingAction(chain, action)) {
        // Receivers number their ports within the chain.
        const int port = action.port - chain.portNumber();
        if (action.command == "ToggleOutput") {
            return chain.generateToggleEFusePacket(dest, action.receiver, port);
        }
        if (action.command == "ResetOutput") {
            return chain.generateResetEFusePacket(dest, action.receiver, port);
        }
        // The request has already been taken out of `pending`, so this is logged once, and the
        // chain gets its regular packet below.
        LogWarn(Loggers::ChannelOut, "V5 receivers: unknown receiver action \"%s\" for port %d is ignored\n",
                action.command.c_str(), action.port + 1);
    }
    if (countingPixels) {
        expectReply = false;
        return chain.generatePixelCountPacket(dest);
    }
    expectReply = true;
    // Only this call moves nextReceiver on, so a receiver whose turn is used for a fuse request is
    // queried at the chain's next turn.
    return chain.generateQueryPacket(dest);
}

// The counter makes one frame without packets follow the packet frames of each mux. With 2 frames
// for a mux, two calls fill packets, the third returns false, and the fourth switches the mux and
// fills packets again.
bool TavrinV5Support::generateDynamicPacket(TavrinV5Packets& packets, bool& expectReply) {
    if (framesPerMux.empty()) {
        return false;
    }
    if (muxFrameCounter == framesPerMux[currentMux]) {
        muxFrameCounter++;
        return false;
    }
    if (muxFrameCounter > framesPerMux[currentMux]) {
        muxFrameCounter = 0;
        selectNextMux();
        // A mux without chains takes one empty frame: with the counter at 1, above its 0 frames,
        // the next call moves on.
        if (framesPerMux[currentMux] == 0) {
            muxFrameCounter = 1;
            return false;
        }
    }
    muxFrameCounter++;
    // One chain per listener gets a packet in a frame, since the answers of two chains on the same
    // input would overlap.
    for (auto& [listener, queue] : chainsByMux[currentMux]) {
        if (queue.empty()) {
            continue;
        }
        // All receivers of the front chain have had their query, so it goes to the back and the
        // next chain begins. With a single chain the splice changes nothing and its round starts
        // over.
        if (queue.front()->nextReceiver >= queue.front()->receiverCount) {
            queue.front()->nextReceiver = 0;
            queue.splice(queue.end(), queue, queue.begin());
        }
        ReceiverChain& chain = *queue.front();
        const int port = chain.portNumber();
        // The port number is the index into `packets`, so a chain beyond its end gets no packet.
        if (port < 0 || port >= static_cast<int>(packets.size())) {
            continue;
        }
        generateChainPacket(chain, packets[port].data(), expectReply);
    }
    return true;
}

// Restarts at the first frame of mux 0, so the count covers a whole cycle before selectNextMux
// clears the flag.
void TavrinV5Support::sendCountPixelPackets() {
    setCurrentMux(0);
    muxFrameCounter = 0;
    countingPixels = true;
}

void TavrinV5Support::processListenerData() {
    if (!listenerPru) {
        return;
    }
    // The count comes from memory the PRU writes, so it is capped before it sizes the copy.
    const uint32_t count = std::min(BBBPru::loadWord(listenerPru->dataRAM, LISTENER_COUNT), MAX_SAMPLES);
    if (count == 0) {
        return;
    }
    // Adds the slack and rounds down to a multiple of 4: 1001 samples lead to a copy of 1008
    // bytes. With the cap above, this fits `samples`, and the second limit keeps the read within
    // shared RAM.
    const size_t length = std::min((count + SAMPLE_SLACK) & ~size_t(3), listenerPru->sharedRAMSize);
    memcpy(samples.data(), listenerPru->sharedRAM, length);
    // The listeners share the same samples, each reading its own bit, so one copy serves them all.
    for (const Listener& listener : listeners) {
        const std::vector<uint8_t> bytes = decodeOversampledSerial(samples.data(), std::min<size_t>(count, length),
                                                                   listener.mask);
        Json::Value reply;
        // The packet must start at the first decoded byte. Noise or a damaged answer fails the
        // magic or checksum test and affects this listener only.
        if (bytes.size() < 2 || !decodeTavrinV5Packet(bytes.data(), bytes.size(), reply)) {
            continue;
        }
        for (const auto& chain : chains) {
            // Matched by the port number in the reply rather than by listener.
            if (reply["port"].isInt() && chain->portNumber() == reply["port"].asInt()) {
                chain->handleQueryResponse(reply);
            }
        }
    }
    // Written after the decoding, and it makes further calls return early until the count is
    // nonzero again, so the same samples aren't reported twice.
    BBBPru::storeWord(listenerPru->dataRAM, LISTENER_COUNT, 0);
}
