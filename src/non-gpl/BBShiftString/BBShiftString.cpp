/*
 * Drives strings of pixels through shift registers on the two PRUs of a BeagleBone. Init reads the
 * strings, gives each a slot on a PRU, divides the shared DDR memory into buffers and starts the
 * PRU programs; Close undoes it. For each frame PrepData interleaves and bit-flips the string
 * bytes in host memory, then SendData copies them to DDR and writes addresses and a length word
 * into each PRU's control block. A ring of packet references, stepped once per frame, decides
 * which V5 receiver packet goes along. PrepData must therefore come before SendData.
 */
#include "BBShiftString.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "channeloutput/CapeUtils.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "channeloutput/PixelStringTester.h"
#include "channeloutput/Plugin.h"
#include "util/GPIOUtils.h"

namespace {

// Switched to PRU 1 in startPrus and back to plain inputs in Close; the two uses must keep sharing
// this list.
const char* const PRU1_PINS[] = {"P1-20", "P2-02", "P2-04", "P2-06", "P2-08",
                                 "P2-17", "P2-18", "P2-20", "P2-24", "P2-33"};
const char* const PRU1_ENABLE_PIN = "P2-22";
// Indexed by PRU number.
const char* const PRU_PROGRAMS[2] = {"/opt/vyr/src/non-gpl/BBShiftString/BBShiftString_pru0.out",
                                     "/opt/vyr/src/non-gpl/BBShiftString/BBShiftString_pru1.out"};

// The control block at the start of each string PRU's data RAM.
constexpr size_t CMD_FRAME = 0;
// Physical address of the packet to send with the frame, or 0 for none.
constexpr size_t CMD_PACKET = 4;
constexpr size_t CMD_LENGTH = 8;
// stopPrus clears this word and then waits for the PRU program to write LENGTH_STOP here.
constexpr size_t CMD_STOPPED = 12;
constexpr size_t CMD_OUTPUT_LENGTHS = 32;
// Doubles as the stop request in CMD_LENGTH and the answer in CMD_STOPPED. The flags below start
// at bit 16, above the row count: 1500 rows (0x5DC) with one packet and a reply expected give
// 0xA05DC.
constexpr uint32_t LENGTH_STOP = 0xFFFF;
constexpr uint32_t LENGTH_DIFFERS = 0x10000;
constexpr uint32_t PACKET_ATTACHED = 0x20000;
// Contains the PACKET_ATTACHED bit, so a two-part packet also counts as an attached one.
constexpr uint32_t TWO_PACKETS = 0x60000;
constexpr uint32_t REPLY_EXPECTED = 0x80000;
constexpr int STOP_POLLS = 25;

// Rows of the DDR and host buffers at least; test data may be longer than
// the strings.
constexpr int MIN_ROWS = 2400;
// A packet is 57 bytes per string, and each row carries one byte of every slot.
constexpr size_t PACKET_ROWS = 57;
constexpr size_t PACKET_BYTES = PACKET_ROWS * ShiftStringFrames::ROW;
// Per PRU: one packet in 4096 bytes, a two-part packet in 8192.
constexpr size_t PACKET_SLOT = 4096;
// The terms are the slots placeStartupPackets takes for both PRUs together: config 2, number 4,
// set-fuses 2, dynamic 4. A new kind of packet needs a term here, because carveDdr checks the
// memory against this size.
constexpr size_t PACKET_AREA = 2 * (2 + 4 + 2 + 4) * PACKET_SLOT;
// Distance in ring positions, and so in frames, between repeats of the config packet.
constexpr int CONFIG_REPEAT = 12;
constexpr int V5_RECEIVER_TYPE = 3;

// Mirrors a byte by swapping its halves, then pairs, then neighbouring bits: 0x13 becomes 0x31,
// then 0xC4, then 0xC8.
uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void setPins(const char* const* pins, size_t count, const char* mode, bool out, const char* label) {
    for (size_t i = 0; i < count; i++) {
        PinCapabilities::getPinByName(pins[i]).configPin(mode, out, label);
    }
}

// The type number counts only when smart receivers are supported on the port, so both are tested.
bool isV5(const PixelString& string) {
    return string.smartReceiversSupported && string.smartReceiverType == V5_RECEIVER_TYPE;
}

} // namespace

// Slots hold indexes into the string list, where 0 is a valid string; -1 therefore marks an empty
// slot.
BBShiftStringOutput::FrameData::FrameData() {
    for (auto& pin : slots) {
        pin.fill(-1);
    }
}

BBShiftStringOutput::BBShiftStringOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "BBShiftStringOutput::BBShiftStringOutput(%u, %u)\n", startChannel, channelCount);
}

BBShiftStringOutput::~BBShiftStringOutput() {
    LogDebug(Loggers::ChannelOut, "BBShiftStringOutput::~BBShiftStringOutput()\n");
}

// Returns 0 on failure. Up to assignSlots no PRU is open, so the early returns need no cleanup;
// from openPrus on, a failure has to go through Close.
int BBShiftStringOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "BBShiftStringOutput::Init(JSON)\n");
    subType = config["subType"].isString() ? config["subType"].asString() : "";
    if (config["channelCount"].isInt()) {
        channelCount = config["channelCount"].asUInt();
    }
    Json::Value pins;
    if (!CapeUtils::INSTANCE.getStringConfig(subType, pins)) {
        LogErr(Loggers::ChannelOut, "Could not read pin configuration for %s\n", subType.c_str());
        return 0;
    }
    if (!readStrings(config, pins)) {
        return 0;
    }
    const int result = ChannelOutput::Init(config);
    if (!result) {
        return result;
    }
    int longest = 0;
    bool anyV5 = false;
    for (const auto& string : strings) {
        longest = std::max(longest, string->outputChannels);
        anyV5 = anyV5 || isV5(*string);
    }
    // Without pixels the output still loads but stays idle: no PRU is opened, the control blocks
    // stay null and both configured lengths stay 0, which the per-frame methods test for.
    if (longest == 0) {
        LogErr(Loggers::ChannelOut, "No pixels configured in any string\n");
        return result;
    }
    // Slots come first because they set each PRU's configured length, and that length decides
    // which PRUs are opened, given buffers and started.
    assignSlots(pins, anyV5);
    if (!openPrus() || !carveDdr(anyV5) || !startPrus()) {
        // Whatever was started and switched goes back.
        Close();
        return 0;
    }
    if (pins.isMember("tavrinV5ListenerConfig")) {
        PinCapabilities::getPinByName(PRU1_ENABLE_PIN).configPin("pru1out", true, "BBShiftString-Enable");
    }
    // Needs the packet area from carveDdr and the control blocks from startPrus, so it cannot move
    // further up.
    if (anyV5) {
        setupTavrinV5Support(pins);
    }
    // Plain pointers for the call; the strings stay owned by this output.
    std::vector<PixelString*> ports;
    for (const auto& string : strings) {
        ports.push_back(string.get());
    }
    PixelString::AutoCreateOverlayModels(ports);
    return result;
}

// Entry i of the outputs pairs with entry i of the pin configuration, and ends up as string i.
// Later methods look up slots by that index, so one bad entry refuses the whole list instead of
// being left out.
bool BBShiftStringOutput::readStrings(const Json::Value& config, const Json::Value& pins) {
    const Json::Value& outputs = config["outputs"];
    const Json::Value& pinOutputs = pins["outputs"];
    if (!outputs.isArray() || !pinOutputs.isArray()) {
        return refuse("BBShiftString: the output entry or the pin configuration " + subType +
                      " has no list of \"outputs\"; check the string output's configuration.");
    }
    for (Json::ArrayIndex i = 0; i < outputs.size(); i++) {
        // An output beyond the end of the pin list gets a null value, which fails the slot check
        // below and is reported like a malformed slot.
        const Json::Value& slot = i < pinOutputs.size() ? pinOutputs[i] : Json::Value::nullSingleton();
        auto in = [&](const char* key, int limit) {
            return slot.isObject() && slot[key].isInt() && slot[key].asInt() >= 0 && slot[key].asInt() <= limit;
        };
        if (!in("pru", 1) || !in("pin", ShiftStringFrames::PINS - 1) || !in("index", ShiftStringFrames::INDEXES - 1)) {
            return refuse("BBShiftString: string " + std::to_string(i + 1) + " has no slot in the pin configuration " +
                          subType + " (\"pru\" 0-1, \"pin\" 0-7, \"index\" 0-7); the strings are not driven.");
        }
        auto string = std::make_unique<PixelString>(true);
        if (!string->Init(outputs[i], &slot)) {
            LogErr(Loggers::ChannelOut, "BBShiftString: string %u could not be set up; the strings are not driven\n",
                   i + 1);
            return false;
        }
        strings.push_back(std::move(string));
    }
    return true;
}

// Fills the slot tables and raises each PRU's configured length to that of its longest string. A
// PRU that gets no string keeps length 0, which means unused in the methods below.
void BBShiftStringOutput::assignSlots(const Json::Value& pins, bool anyV5) {
    // The ports of a V5 chain, and the four after any placed port, keep
    // their slots even without pixels, so that their receivers stay gated.
    int counter = -1;
    // The counter is -1 outside a group. A V5 port sets it to 0, so it reads 1, 2, 3, -1 after
    // ports 0 to 3 and an empty plain port 4 is skipped. A plain port with pixels starts from -1,
    // giving 0, 1, 2, 3, -1 over itself and the next four.
    for (size_t i = 0; i < strings.size(); i++) {
        const PixelString& string = *strings[i];
        if (isV5(string)) {
            counter = 0;
        }
        if (!isV5(string) && string.outputChannels == 0 && counter == -1) {
            continue;
        }
        counter = counter + 1 == 4 ? -1 : counter + 1;
        const Json::Value& slot = pins["outputs"][Json::ArrayIndex(i)];
        FrameData& frame = pruData[slot["pru"].asInt()];
        frame.slots[slot["pin"].asInt()][slot["index"].asInt()] = static_cast<int>(i);
        frame.configuredLength = std::max(frame.configuredLength, string.outputChannels);
    }
    // Packets go out through PRU 1, which must then run.
    if (anyV5 && pruData[1].configuredLength <= pruData[0].configuredLength) {
        // One row more than PRU 0 makes PRU 1 the longer of the two: with 1500 on PRU 0 and 900 on
        // PRU 1, PRU 1 becomes 1501. It also opens a PRU 1 that has no strings.
        pruData[1].configuredLength = pruData[0].configuredLength + 1;
    }
}

// A PRU opened before the other one failed is released by the Close in Init.
bool BBShiftStringOutput::openPrus() {
    for (int p = 0; p < 2; p++) {
        if (pruData[p].configuredLength > 0) {
            pruData[p].pru = BBBPru::Open(p);
            if (!pruData[p].pru) {
                return refuse("BBShiftString: PRU " + std::to_string(p) +
                              " is not available; the strings are not driven.");
            }
        }
    }
    return true;
}

// Needs at least one open PRU. Init ensures that by stopping early when no string has channels.
const BBBPru& BBShiftStringOutput::ddrOwner() const { return *(pruData[0].pru ? pruData[0].pru : pruData[1].pru); }

// Turns a host pointer into the address the PRU uses, by its offset in the mapping. It holds for
// pointers into the owner's DDR mapping, where carveDdr puts both the frame buffers and the
// packets.
uint32_t BBShiftStringOutput::physicalAddress(const uint8_t* address) const {
    return static_cast<uint32_t>(ddrOwner().ddrAddress + (address - ddrOwner().ddr));
}

// Lays out the DDR memory as two buffers for PRU 0, two for PRU 1, then the packet area. With
// steps a and b these start at 0, a, 2a, 2a + b and 2a + 2b. The total is checked before any
// pointer is set.
bool BBShiftStringOutput::carveDdr(bool anyV5) {
    size_t steps[2] = {0, 0};
    for (int p = 0; p < 2; p++) {
        FrameData& frame = pruData[p];
        if (frame.configuredLength == 0) {
            continue;
        }
        // A longest string of 900 channels still gets 2400 rows; one of 3000 gets 3000. prepData
        // cuts test data to this size.
        const size_t rows = std::max(frame.configuredLength, MIN_ROWS);
        frame.ddrBufferSize = static_cast<uint32_t>(rows * ShiftStringFrames::ROW);
        steps[p] = BBBPru::frameBufferStep(frame.ddrBufferSize);
    }
    const BBBPru& owner = ddrOwner();
    const size_t needed = 2 * steps[0] + 2 * steps[1] + (anyV5 ? PACKET_AREA : 0);
    if (needed > owner.ddrSize) {
        return refuse("BBShiftString: the PRU memory of " + std::to_string(owner.ddrSize) + " bytes cannot hold the " +
                      "frame buffers" + (anyV5 ? " and receiver packets" : "") + " of " + std::to_string(needed) +
                      " bytes; shorten the longest string.");
    }
    uint8_t* at = owner.ddr;
    for (int p = 0; p < 2; p++) {
        FrameData& frame = pruData[p];
        if (steps[p] == 0) {
            continue;
        }
        // Two buffers per PRU let sendData fill one while the PRU may still read the other.
        frame.nextBuffer = at;
        frame.otherBuffer = at + steps[p];
        at += 2 * steps[p];
        // Bytes of slots without a string are not written later, so they keep this zero.
        frame.interleaved.assign(frame.ddrBufferSize, 0);
        frame.flipped.assign(frame.ddrBufferSize, 0);
    }
    packetArea = at;
    return true;
}

// Starts the PRUs in use, PRU 1 first. The output length table has to be in data RAM before the
// program runs.
bool BBShiftStringOutput::startPrus() {
    for (int p : {1, 0}) {
        FrameData& frame = pruData[p];
        if (frame.configuredLength == 0) {
            continue;
        }
        if (p == 1) {
            setPins(PRU1_PINS, std::size(PRU1_PINS), "pru1out", true, "BBShiftString");
        }
        // From here on the PRU counts as live: sendData, startFrame and stopPrus all test this
        // pointer.
        frame.controlBlock = frame.pru->dataRAM;
        // Nothing an earlier program left may reach this one.
        BBBPru::storeWord(frame.controlBlock, CMD_LENGTH, 0);
        BBBPru::storeWord(frame.controlBlock, CMD_STOPPED, 0);
        if (!createOutputLengths(frame) || !frame.pru->run(SystemPath(PRU_PROGRAMS[p]))) {
            return false;
        }
        if (p == 1) {
            // PRU 1 drives the shift registers' clock that PRU 0 follows.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// Asks both PRUs to stop before waiting for either, so they wind down at the same time. Calling it
// again does nothing, as the pointers are null by then.
void BBShiftStringOutput::stopPrus(bool wait) {
    for (FrameData& frame : pruData) {
        if (frame.controlBlock) {
            // Cleared before the request goes out, so that an old answer is not taken for the new
            // one.
            BBBPru::storeWord(frame.controlBlock, CMD_STOPPED, 0);
            BBBPru::storeWord(frame.controlBlock, CMD_LENGTH, LENGTH_STOP);
        }
    }
    for (int p : {1, 0}) {
        FrameData& frame = pruData[p];
        if (wait && frame.controlBlock) {
            // The result is not used: the PRU is stopped below whether or not it answered.
            BBBPru::awaitWord(frame.controlBlock, CMD_STOPPED, LENGTH_STOP, STOP_POLLS);
        }
        if (frame.pru) {
            frame.pru->stop();
            frame.pru.reset();
        }
        frame.controlBlock = nullptr;
    }
}

// Builds the table from the strings' current GPIO commands and writes it behind the command words.
// It runs at start and again once V5 setup has changed those commands.
bool BBShiftStringOutput::createOutputLengths(FrameData& frame) {
    std::vector<ShiftStringFrames::Slot> slots;
    for (int p = 0; p < ShiftStringFrames::PINS; p++) {
        for (int j = 0; j < ShiftStringFrames::INDEXES; j++) {
            if (frame.slots[p][j] >= 0) {
                const PixelString& string = *strings[frame.slots[p][j]];
                slots.push_back({p, j, string.inverted, &string.gpioCommands});
            }
        }
    }
    const std::vector<uint8_t> table = ShiftStringFrames::outputLengthTable(slots, frame.configuredLength);
    if (table.empty()) {
        return refuse("BBShiftString: the strings of one PRU change their outputs at more than 450 places; use fewer "
                      "strings or smart-receiver segments on it.");
    }
    frame.pru->memcpyToPRU(frame.controlBlock + CMD_OUTPUT_LENGTHS, table.data(), table.size());
    return true;
}

// Puts string s's packet bytes into the column of its slot, one byte per row, as prepData does
// with pixels: pin 2, index 3 is byte 19 of each row. Unlike pixels, the bytes are bit-reversed,
// and flipped for inverted strings. The result goes straight to the DDR addresses given.
void BBShiftStringOutput::encodeTavrinV5Packet(const TavrinV5Packets& packets, uint8_t* pru0Data, uint8_t* pru1Data) {
    uint8_t* data[2] = {pru0Data, pru1Data};
    for (int p = 0; p < 2; p++) {
        const FrameData& frame = pruData[p];
        if (frame.configuredLength == 0) {
            continue;
        }
        // Starts at zero, so slots without a packet send zeros.
        std::array<uint8_t, PACKET_BYTES> block{};
        for (int pin = 0; pin < ShiftStringFrames::PINS; pin++) {
            for (int j = 0; j < ShiftStringFrames::INDEXES; j++) {
                const int s = frame.slots[pin][j];
                if (s < 0 || s >= static_cast<int>(packets.size())) {
                    continue;
                }
                const uint8_t invert = strings[s]->inverted ? 0xFF : 0x00;
                for (size_t l = 0; l < PACKET_ROWS; l++) {
                    block[l * ShiftStringFrames::ROW + pin * 8 + j] = reverseBits(packets[s][l] ^ invert);
                }
            }
        }
        ShiftStringFrames::bitFlipData(block.data(), data[p], PACKET_ROWS);
    }
}

// Groups the strings into chains of four consecutive ports, each starting at a V5 port, and
// replaces their GPIO commands. Runs after startPrus, so the length tables are written anew at the
// end.
void BBShiftStringOutput::setupTavrinV5Support(const Json::Value& pins) {
    tavrinV5 = std::make_unique<TavrinV5Support>();
    if (pins.isMember("tavrinV5ListenerConfig")) {
        tavrinV5->addListeners(pins["tavrinV5ListenerConfig"]);
    }
    // The larger configured length, so the commands placed here come after the pixel data of both
    // PRUs.
    const int gateOffset = std::max(pruData[0].configuredLength, pruData[1].configuredLength);
    for (size_t i = 0; i < strings.size();) {
        if (!isV5(*strings[i])) {
            i++;
            continue;
        }
        const Json::Value& slot = pins["outputs"][Json::ArrayIndex(i)];
        // A chain at the end of the list may have fewer than four ports; those past the end are
        // null.
        auto port = [&](size_t k) { return i + k < strings.size() ? strings[i + k].get() : nullptr; };
        tavrinV5->addReceiverChain(port(0), port(1), port(2), port(3),
                                   slot["tavrinV5Listener"].isInt() ? slot["tavrinV5Listener"].asInt() : 0,
                                   slot["tavrinV5ListenerMux"].isInt() ? slot["tavrinV5ListenerMux"].asInt() : 0);
        // The first port loses its commands, and the other three get one each at the gate offset,
        // numbered 2 to 4.
        strings[i]->gpioCommands.clear();
        for (int k = 1; k < 4; k++) {
            if (PixelString* next = port(k)) {
                next->gpioCommands = {GPIOCommand{k + 1, gateOffset, 0}};
            }
        }
        // Steps over the whole chain, so a V5 port among its last three does not start another.
        i += 4;
    }
    if (!tavrinV5->receiverChains().empty()) {
        placeStartupPackets();
    }
    // The tables in data RAM still reflect the commands from before the loop.
    for (FrameData& frame : pruData) {
        if (frame.pru) {
            createOutputLengths(frame);
        }
    }
}

void BBShiftStringOutput::placeStartupPackets() {
    // Puts a packet at the same position of both rings. The references are held by unique_ptr, so
    // the ring's plain pointers stay valid when the list grows.
    auto place = [&](int position, int type, uint8_t* pru0Data, uint8_t* pru1Data) {
        uint8_t* data[2] = {pru0Data, pru1Data};
        for (int p = 0; p < 2; p++) {
            pruData[p].fixedPackets.push_back(std::make_unique<PacketRef>(PacketRef{type, data[p], false}));
            pruData[p].ring[position] = pruData[p].fixedPackets.back().get();
        }
    };
    // Lets each chain fill its own port's packet and encodes the lot. secondPart is the byte
    // offset of the second packet, or 0 when there is just one.
    auto build = [&](const std::function<void(TavrinV5Support::ReceiverChain&, TavrinV5Packets&,
                                              TavrinV5Packets&)>& chainPackets,
                     uint8_t* pru0Data, uint8_t* pru1Data, size_t secondPart) {
        TavrinV5Packets first(strings.size()), second(strings.size());
        for (const auto& chain : tavrinV5->receiverChains()) {
            chainPackets(*chain, first, second);
        }
        encodeTavrinV5Packet(first, pru0Data, pru1Data);
        if (secondPart) {
            encodeTavrinV5Packet(second, pru0Data + secondPart, pru1Data + secondPart);
        }
    };
    // Null for a port number outside the string list; the builders below then leave that chain
    // out.
    auto slotOf = [&](TavrinV5Support::ReceiverChain& chain, TavrinV5Packets& packets) -> uint8_t* {
        const int port = chain.portNumber();
        return port >= 0 && port < static_cast<int>(packets.size()) ? packets[port].data() : nullptr;
    };
    // Slots are handed out in order. From the start of the area, config lies at 0 and 4096, number
    // at 8192 and 16384, set-fuses at 24576 and 28672, and the dynamic packets from 32768.
    uint8_t* at = packetArea;
    build([&](auto& chain, auto& first, auto&) {
              if (uint8_t* dest = slotOf(chain, first)) {
                  chain.generateConfigPacket(dest);
              }
          },
          at, at + PACKET_SLOT, 0);
    uint8_t* config = at;
    place(0, PacketRef::ONE_PACKET, at, at + PACKET_SLOT);
    at += 2 * PACKET_SLOT;
    // The second part follows the first directly, at PACKET_BYTES, not at the next slot.
    build([&](auto& chain, auto& first, auto& second) {
              uint8_t* dest1 = slotOf(chain, first);
              uint8_t* dest2 = slotOf(chain, second);
              if (dest1 && dest2) {
                  chain.generateNumberPackets(dest1, dest2);
              }
          },
          at, at + 2 * PACKET_SLOT, PACKET_BYTES);
    uint8_t* number = at;
    place(1, PacketRef::TWO_PACKETS, at, at + 2 * PACKET_SLOT);
    at += 4 * PACKET_SLOT;
    build([&](auto& chain, auto& first, auto&) {
              if (uint8_t* dest = slotOf(chain, first)) {
                  chain.generateSetFusesPacket(dest, true);
              }
          },
          at, at + PACKET_SLOT, 0);
    place(2, PacketRef::ONE_PACKET, at, at + PACKET_SLOT);
    at += 2 * PACKET_SLOT;
    // Positions 12, 24 and so on up to 96 share the config packet already in memory, so nothing is
    // encoded again.
    for (int position = CONFIG_REPEAT; position < RING_SIZE; position += CONFIG_REPEAT) {
        place(position, PacketRef::ONE_PACKET, config, config + PACKET_SLOT);
    }
    // The number packet repeats at the last free position. 101 is no multiple of 12, so the search
    // stops there at once; it matters if the ring size or the repeat changes.
    int free = RING_SIZE - 1;
    while (pruData[1].ring[free]) {
        free--;
    }
    place(free, PacketRef::TWO_PACKETS, number, number + 2 * PACKET_SLOT);
    // Each PRU gets two neighbouring slots, which PrepData uses in turn.
    for (int p = 0; p < 2; p++) {
        pruData[p].dynamicPackets[0].data = at + p * 2 * PACKET_SLOT;
        pruData[p].dynamicPackets[1].data = at + p * 2 * PACKET_SLOT + PACKET_SLOT;
        pruData[p].dynamicPacket = &pruData[p].dynamicPackets[0];
    }
}

int BBShiftStringOutput::Close() {
    LogDebug(Loggers::ChannelOut, "BBShiftStringOutput::Close()\n");
    // Read before stopPrus, which resets the pointer.
    const bool pru1Used = pruData[1].pru != nullptr;
    stopPrus(true);
    if (pru1Used) {
        setPins(PRU1_PINS, std::size(PRU1_PINS), "gpio", false, "");
        setPins(&PRU1_ENABLE_PIN, 1, "gpio", false, "");
    }
    // PRU 0's strings switch no pins of their own.
    return ChannelOutput::Close();
}

// Builds one PRU's frame in host memory, from test data when a test is active and a tester exists
// for its type, otherwise from the channels.
void BBShiftStringOutput::prepData(FrameData& frame, unsigned char* channelData) {
    if (frame.configuredLength == 0) {
        return;
    }
    const bool testing = testType != 0 && testCycle >= 0;
    PixelStringTester* tester = testing ? PixelStringTester::getPixelStringTester(testType) : nullptr;
    // Starts from the configured length and can grow with longer test data, up to maxRows, but
    // never shrinks below it.
    frame.frameLength = frame.configuredLength;
    const int maxRows = static_cast<int>(frame.ddrBufferSize / ShiftStringFrames::ROW);
    for (int p = 0; p < ShiftStringFrames::PINS; p++) {
        for (int j = 0; j < ShiftStringFrames::INDEXES; j++) {
            const int s = frame.slots[p][j];
            if (s < 0) {
                continue;
            }
            PixelString& string = *strings[s];
            int length = string.outputChannels;
            const uint8_t* bytes = tester ? tester->createTestData(string, testCycle, testPercent, channelData, length)
                                          : string.prepareOutput(channelData);
            length = std::min(length, maxRows);
            // Byte k of the string lands k rows further down in this column, so each row holds
            // byte k of all slots.
            uint8_t* out = frame.interleaved.data() + p * 8 + j;
            for (int k = 0; k < length; k++) {
                out[size_t(k) * ShiftStringFrames::ROW] = bytes[k];
            }
            frame.frameLength = std::max(frame.frameLength, length);
        }
    }
    ShiftStringFrames::bitFlipData(frame.interleaved.data(), frame.flipped.data(), size_t(frame.frameLength));
}

// Prepares both PRUs' frames, then queues a dynamic receiver packet if the current ring position
// is free. The tester is prepared once, before the two PRUs use it.
void BBShiftStringOutput::PrepData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBShiftStringOutput::PrepData(%p)\n", channelData);
    if (testType == CurrentBasedPixelCountPixelStringTester::TEST_TYPE && testCycle == 0 && tavrinV5) {
        tavrinV5->sendCountPixelPackets();
    }
    if (testType != 0 && testCycle >= 0) {
        if (PixelStringTester* tester = PixelStringTester::getPixelStringTester(testType)) {
            tester->prepareTestData(testCycle, testPercent);
        }
    }
    prepData(pruData[0], channelData);
    prepData(pruData[1], channelData);
    // Test data lasts for one frame; OverlayTestData has to set the cycle again for the next.
    testCycle = -1;
    FrameData& pru1 = pruData[1];
    // Checking PRU 1's ring is enough, since packets are placed in both rings together and V5
    // receivers keep PRU 1 in use. Up to position 6 nothing dynamic is queued.
    if (tavrinV5 && pru1.ringPosition > RING_CYCLE_START && !pru1.ring[pru1.ringPosition]) {
        TavrinV5Packets packets(strings.size());
        bool expectReply = false;
        if (tavrinV5->generateDynamicPacket(packets, expectReply)) {
            for (FrameData& frame : pruData) {
                // Switches to the other of the two dynamic packets, so encoding does not overwrite
                // the one sent before, which a PRU may still be reading.
                frame.dynamicPacket = frame.dynamicPacket == &frame.dynamicPackets[0] ? &frame.dynamicPackets[1]
                                                                                      : &frame.dynamicPackets[0];
                frame.dynamicPacket->expectReply = expectReply;
                frame.ring[frame.ringPosition] = frame.dynamicPacket;
            }
            encodeTavrinV5Packet(packets, pruData[0].dynamicPacket->data, pruData[1].dynamicPacket->data);
        }
    }
}

// Copies the frame to DDR and stores its address and the packet's, but does not start it;
// startFrame does. The flush comes before the address is stored, so the PRU is not pointed at data
// still in the cache.
void BBShiftStringOutput::sendData(FrameData& frame) {
    if (frame.frameLength == 0 || !frame.controlBlock) {
        return;
    }
    const size_t length = size_t(frame.frameLength) * ShiftStringFrames::ROW;
    memcpy(frame.nextBuffer, frame.flipped.data(), length);
    BBBPru::flushToPRU(frame.nextBuffer, length);
    BBBPru::storeWord(frame.controlBlock, CMD_FRAME, physicalAddress(frame.nextBuffer));
    const PacketRef* packet = frame.ring[frame.ringPosition];
    BBBPru::storeWord(frame.controlBlock, CMD_PACKET, packet ? physicalAddress(packet->data) : 0);
    std::swap(frame.nextBuffer, frame.otherBuffer);
}

// Writes the length word that sets the PRU going, then steps the ring. sendData must have stored
// the addresses for this position first.
void BBShiftStringOutput::startFrame(FrameData& frame) {
    if (!frame.controlBlock) {
        return;
    }
    uint32_t value = static_cast<uint32_t>(frame.frameLength);
    if (PacketRef* packet = frame.ring[frame.ringPosition]) {
        value |= packet->type == PacketRef::TWO_PACKETS ? TWO_PACKETS : PACKET_ATTACHED;
        if (packet->expectReply) {
            value |= REPLY_EXPECTED;
        }
        // A dynamic packet goes out once and frees its position; the fixed ones stay for the next
        // round.
        if (packet->type == PacketRef::DYNAMIC) {
            frame.ring[frame.ringPosition] = nullptr;
        }
    }
    // After position 101 comes 6, so the packets at 0 to 2 are not repeated until the ring is
    // rewound.
    frame.ringPosition = frame.ringPosition + 1 == RING_SIZE ? RING_CYCLE_START : frame.ringPosition + 1;
    if (frame.frameLength != frame.configuredLength) {
        value |= LENGTH_DIFFERS;
    }
    BBBPru::storeWord(frame.controlBlock, CMD_LENGTH, value);
}

// Both frames are copied and flushed before either PRU is started, so that copying time does not
// come between the two starts.
int BBShiftStringOutput::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBShiftStringOutput::SendData(%p)\n", channelData);
    if (tavrinV5) {
        tavrinV5->processListenerData();
    }
    sendData(pruData[0]);
    sendData(pruData[1]);
    startFrame(pruData[0]);
    startFrame(pruData[1]);
    return 1;
}

// Reports one range per virtual string, both ends included: a map of channels 30 to 32 and 3 to 5
// gives 3 to 32. Entries at or above VYRD_MAX_CHANNELS are passed over, and a map with no others
// reports nothing.
void BBShiftStringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    for (const auto& string : strings) {
        for (const VirtualString& vs : string->virtualStrings) {
            int lowest = static_cast<int>(VYRD_MAX_CHANNELS);
            int highest = -1;
            for (int c = 0; c < vs.chMapLen; c++) {
                const int channel = static_cast<int>(vs.chMap[c]);
                if (vs.chMap[c] < VYRD_MAX_CHANNELS) {
                    lowest = std::min(lowest, channel);
                    highest = std::max(highest, channel);
                }
            }
            // One channel is a range too: the reader reads nothing else.
            if (highest >= 0) {
                callback(lowest, highest);
            }
        }
    }
}

// Rewinding to 0 sends the start-up packets again, as they are still in the ring.
void BBShiftStringOutput::StartingOutput() {
    pruData[0].ringPosition = 0;
    pruData[1].ringPosition = 0;
}

void BBShiftStringOutput::StoppingOutput() {
    pruData[0].ringPosition = 0;
    pruData[1].ringPosition = 0;
}

// Just remembers the test settings and leaves the channel data alone; the next PrepData applies
// them. A negative cycle means no test.
void BBShiftStringOutput::OverlayTestData(unsigned char*, int cycleNum, float percentOfCycle, int type,
                                          const Json::Value&) {
    testCycle = cycleNum;
    testType = type;
    testPercent = percentOfCycle;
}

void BBShiftStringOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "BBShiftStringOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    type          : %s\n", subType.c_str());
    LogDebug(Loggers::ChannelOut, "    strings       : %d\n", static_cast<int>(strings.size()));
    // With V5 receivers this can be one more than any string has, because assignSlots may lengthen
    // PRU 1.
    LogDebug(Loggers::ChannelOut, "    longest string: %d channels\n",
             std::max(pruData[0].configuredLength, pruData[1].configuredLength));
    for (size_t i = 0; i < strings.size(); i++) {
        LogDebug(Loggers::ChannelOut, "    string #%02d\n", static_cast<int>(i));
        strings[i]->DumpConfig();
    }
    ChannelOutput::DumpConfig();
}

// C linkage keeps the symbol name unmangled, so it can be looked up by name in the shared library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<BBShiftStringOutput>("BBShiftString");
}
