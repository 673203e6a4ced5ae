/*
 * Drives pixel strings through one or two PRUs. Init reads the pin layout, plans and builds the
 * PRU programs, places two buffers per frame in DDR memory and starts the PRUs. For each frame
 * PrepData interleaves the strings' bytes into the current buffers, then SendData publishes the
 * buffer addresses, swaps the buffers and writes the lengths as the command. Host and PRU talk
 * through a few words at the start of the PRU's data RAM. The plan decides whether the outputs are
 * split into a main and a gpio0 frame.
 */
#include "channeloutput/BBB48String.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/warnings.h"
#include "channeloutput/CapeUtils.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PRUProgramBuild.h"
#include "channeloutput/PixelStringTester.h"
#include "channeloutput/Plugin.h"
#include "util/GPIOUtils.h"

namespace {

const char* const OWNER = "BBB48String";
const char* const PRU1_SCRIPT = "/opt/vyr/src/non-gpl/BBB48String/compileWS2811x.sh";
const char* const PRU0_SCRIPT = "/opt/vyr/src/non-gpl/BBB48String/compileWS2811x_gpio0.sh";
const char* const PRU1_PROGRAM = "TavrinWS281x.out";
const char* const PRU0_PROGRAM = "TavrinWS281x_gpio0.out";

// Control block words, by byte.
constexpr size_t CONTROL_ADDRESS = 0;
// One word carries both the frame command, which is the longest string's length with an optional
// flag, and the stop command.
constexpr size_t CONTROL_COMMAND = 4;
constexpr size_t CONTROL_ACK = 8;
constexpr uint32_t COMMAND_STOP = 0xFFFF;
constexpr uint32_t STOPPED = 0xFFFF;
constexpr uint32_t PIXEL_COUNT_FLAG = 0x8000;
constexpr int PIXEL_COUNT_TEST = 999;
constexpr int STOP_TRIES = 25;

// A slot holds at least this many bytes, whatever the strings' lengths.
constexpr int32_t MIN_SLOT_BYTES = 2400;

// Where frames go in PRU memory: up to 7680 bytes into each data RAM from
// byte 512, the pieces 7624 bytes apart, and the rest into the shared RAM.
constexpr size_t PRU_RAM_OFFSET = 512;
// 512 + 7680 = 8192, the end of a data RAM. As the stride is 56 bytes shorter than a piece, the
// last 56 bytes of the first piece appear again at the start of the second.
constexpr size_t PRU_RAM_PIECE = 7680;
constexpr size_t PRU_RAM_STRIDE = 7624;
constexpr size_t SHARED_RAM_START = 2 * PRU_RAM_STRIDE;

} // namespace

// Short strings are padded up to the minimum: a longest string of 1500 bytes still gets slots of
// 2400. The frame length and the clamp in prepData both use this value, so they must keep
// agreeing.
int32_t BBB48StringOutput::FrameData::slotBytes() const { return std::max(longest, MIN_SLOT_BYTES); }

BBB48StringOutput::BBB48StringOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "BBB48StringOutput::BBB48StringOutput(%u, %u)\n", startChannel, channelCount);
}

BBB48StringOutput::~BBB48StringOutput() { LogDebug(Loggers::ChannelOut, "BBB48StringOutput::~BBB48StringOutput()\n"); }

// The plain subtype is tried first, and the pinout version matters only when that fails: version
// "2.x" then looks for the subtype with "-v2" added. An unknown or absent version adds nothing.
bool BBB48StringOutput::loadPinConfig(const Json::Value& config, Json::Value& pinConfig) {
    if (CapeUtils::INSTANCE.getStringConfig(subType, pinConfig)) {
        return true;
    }
    const std::string version = jsonString(config, "pinoutVersion", "");
    const std::string suffix = version == "2.x" ? "-v2" : version == "3.x" ? "-v3" : "";
    pinConfig = Json::Value();
    if (CapeUtils::INSTANCE.getStringConfig(subType + suffix, pinConfig)) {
        return true;
    }
    LogErr(Loggers::ChannelOut, "Could not read pin configuration for %s%s\n", subType.c_str(), suffix.c_str());
    WarningHolder::AddWarning("BBB48String: Could not read pin configuration for " + subType + suffix);
    return false;
}

// Returns 1 on success and 0 on failure. The order matters: the ports must exist before they are
// described, the plan needs the descriptions, and the frame lengths must be set before StartPRU
// sizes the buffers from them.
int BBB48StringOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "BBB48StringOutput::Init(JSON)\n");
    subType = jsonString(config, "subType", "");
    channelCount = static_cast<unsigned int>(std::max(jsonInt(config, "channelCount", 0), 0));
    // The setting for a single PRU; it is turned round below when the plan uses two.
    gpio0Frame.copyToPru = false;

    Json::Value pinConfig;
    if (!loadPinConfig(config, pinConfig)) {
        return 0;
    }
    config["base"] = pinConfig;

    const Json::Value& outputs = config["outputs"];
    const Json::Value& pinOutputs = pinConfig["outputs"];
    for (Json::ArrayIndex i = 0; outputs.isArray() && i < outputs.size(); i++) {
        auto port = std::make_unique<PixelString>(true);
        // A port beyond the pin layout gets no pins here. That is accepted as long as it has no
        // pixels; describePorts refuses it otherwise.
        const Json::Value& pins = pinOutputs.isArray() ? pinOutputs[i] : Json::Value::nullSingleton();
        if (!port->Init(outputs[i], pins.isObject() ? &pins : nullptr)) {
            return 0;
        }
        strings.push_back(std::move(port));
    }
    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    if (std::none_of(strings.begin(), strings.end(), [](const auto& port) { return port->outputChannels > 0; })) {
        LogErr(Loggers::ChannelOut, "No pixels configured in any string\n");
        // Having nothing to drive is not a failure. No PRU is opened, so PrepData and SendData
        // return early.
        return 1;
    }

    std::vector<StringProgramPort> ports;
    if (!describePorts(pinConfig, ports)) {
        return 0;
    }
    StringProgramOptions options;
    options.slowPixels = jsonInt(config, "pixelTiming", 0) != 0;
    // The option is set only when the configuration names it, so that otherwise the planner sees
    // its default.
    if (config.isMember("serialInUse")) {
        options.serialInUse = jsonBool(config, "serialInUse", false);
    }
    options.capeOutputs = pinOutputs.isArray() ? static_cast<int>(pinOutputs.size()) : 0;
    const StringProgram program = PlanStringProgram(ports, options);
    mainFrame.outputs = program.main.outputs;
    mainFrame.longest = program.main.longest;
    gpio0Frame.outputs = program.gpio0.outputs;
    gpio0Frame.longest = program.gpio0.longest;
    // At most one of the two frames may be copied into PRU memory, because sendData copies to the
    // same addresses whichever frame it is given.
    if (program.twoPrus) {
        gpio0Frame.copyToPru = true;
        mainFrame.copyToPru = false;
    }
    for (FrameData* frame : {&mainFrame, &gpio0Frame}) {
        // With 16 slots and a longest string of 1500 bytes the frame takes 2400 * 16 = 38400
        // bytes. Empty slots count as well, since they keep their place in the interleaving.
        frame->frameLength = frame->slotBytes() * static_cast<int32_t>(frame->outputs.size());
    }
    // A program that could not be built is one that does not start.
    if (!buildPrograms(program) || !StartPRU(program.twoPrus)) {
        WarningHolder::AddWarning("BBB48String: Could not start PRU");
        return 0;
    }

    // The models get plain pointers; `strings` keeps the ownership.
    std::vector<PixelString*> models;
    for (const auto& port : strings) {
        models.push_back(port.get());
    }
    PixelString::AutoCreateOverlayModels(models);
    return 1;
}

// Adds an entry for every string, also for those without pixels, so that an index into `ports` is
// an index into `strings`. Only strings with pixels need a pin, and each such pin is configured as
// a GPIO here.
bool BBB48StringOutput::describePorts(const Json::Value& pinConfig, std::vector<StringProgramPort>& ports) {
    for (size_t i = 0; i < strings.size(); i++) {
        StringProgramPort& port = ports.emplace_back();
        port.outputChannels = strings[i]->outputChannels;
        port.commands = strings[i]->gpioCommands;
        if (port.outputChannels <= 0) {
            continue;
        }
        const std::string name = jsonString(pinConfig["outputs"][Json::ArrayIndex(i)], "pin", "");
        const PinCapabilities& pin = PinCapabilities::getPinByName(name);
        if (!pin.ptr()) {
            refuse("BBB48String: output " + std::to_string(i + 1) + " has pixels but the pin configuration " +
                   subType + " gives it no pin of this board (\"" + name + "\").");
            return false;
        }
        pin.configPin("gpio", true, "");
        port.bank = pin.mappedGPIOIdx();
        port.bit = pin.mappedGPIO();
    }
    return true;
}

// The configuration files are written before either script runs, and empty texts are skipped. The
// first failure ends the build. The second program is built only when the plan uses both PRUs.
bool BBB48StringOutput::buildPrograms(const StringProgram& program) {
    const std::pair<const char*, const std::string*> files[] = {
        {"PinConfiguration.hp", &program.pinConfiguration},
        {"PinConfigurationGPIO0.hp", &program.pinConfigurationGPIO0},
        {"OutputLengths.hp", &program.outputLengths},
        {"OutputLengthsGPIO0_.hp", &program.outputLengthsGPIO0},
    };
    for (const auto& [name, text] : files) {
        if (!text->empty() && !PRUProgramBuild::WriteFile(OWNER, name, *text)) {
            return false;
        }
    }
    std::vector<std::string> pru1Args = program.common;
    pru1Args.insert(pru1Args.end(), program.pru1.begin(), program.pru1.end());
    if (!PRUProgramBuild::Run(OWNER, PRU1_SCRIPT, pru1Args, {PRU1_PROGRAM})) {
        return false;
    }
    if (!program.twoPrus) {
        return true;
    }
    std::vector<std::string> pru0Args = program.common;
    pru0Args.insert(pru0Args.end(), program.pru0.begin(), program.pru0.end());
    return PRUProgramBuild::Run(OWNER, PRU0_SCRIPT, pru0Args, {PRU0_PROGRAM});
}

// The second PRU is opened only when `both` is set, and pru0Control is set only then; SendData
// tests that pointer to see whether there is a second program to feed.
bool BBB48StringOutput::StartPRU(bool both) {
    frameCount = 0;
    pru1 = BBBPru::Open(1);
    // placeBuffers comes last because it needs the DDR region of the opened PRU 1. The control
    // pointers are not set yet, so releasing the PRUs is all the cleanup there is.
    if (!pru1 || (both && !(pru0 = BBBPru::Open(0))) || !placeBuffers()) {
        pru0.reset();
        pru1.reset();
        return false;
    }
    pru1Control = pru1->dataRAM;
    // The control block is filled in before the program runs, so it never starts on an address or
    // command left from earlier.
    BBBPru::storeWord(pru1Control, CONTROL_ADDRESS, pru1->ddrAddress);
    BBBPru::storeWord(pru1Control, CONTROL_COMMAND, 0);
    if (!pru1->run(PRUProgramBuild::File(PRU1_PROGRAM))) {
        // This PRU did not start, so there is nobody to acknowledge a stop and no point in
        // waiting. Further down PRU 1 is already running, and the stop does wait.
        StopPRU(false);
        return false;
    }
    if (both) {
        pru0Control = pru0->dataRAM;
        BBBPru::storeWord(pru0Control, CONTROL_ADDRESS, pru0->ddrAddress);
        BBBPru::storeWord(pru0Control, CONTROL_COMMAND, 0);
        if (!pru0->run(PRUProgramBuild::File(PRU0_PROGRAM))) {
            StopPRU(true);
            return false;
        }
    }
    return true;
}

// All four buffers lie in PRU 1's DDR region, main pair first. With steps of 40960 and 8192 bytes
// they start at 0, 40960, 81920 and 90112, and 98304 bytes are needed. Without gpio0 outputs that
// step is 0, and its two pointers are never written through because the frame has no slots.
bool BBB48StringOutput::placeBuffers() {
    const size_t mainStep = BBBPru::frameBufferStep(size_t(mainFrame.frameLength));
    const size_t gpio0Step = gpio0Frame.outputs.empty() ? 0 : BBBPru::frameBufferStep(size_t(gpio0Frame.frameLength));
    const size_t needed = 2 * mainStep + 2 * gpio0Step;
    if (needed > pru1->ddrSize) {
        refuse("BBB48String: the PRU DDR memory of " + std::to_string(pru1->ddrSize) +
               " bytes cannot hold the frame buffers of " + std::to_string(needed) +
               " bytes; give the PRUs a larger DDR region or drive fewer or shorter strings.");
        return false;
    }
    uint8_t* base = pru1->ddr;
    mainFrame.currentBuffer = base;
    mainFrame.previousBuffer = base + mainStep;
    gpio0Frame.currentBuffer = base + 2 * mainStep;
    gpio0Frame.previousBuffer = base + 2 * mainStep + gpio0Step;
    return true;
}

// May be called after a partial start or a second time: a PRU that is not open and a control
// pointer that is null are skipped.
void BBB48StringOutput::StopPRU(bool wait) {
    for (uint8_t* control : {pru1Control, pru0Control}) {
        if (control) {
            // Cleared before the command is given, so an old acknowledgement cannot be taken for
            // the answer to this stop. Both PRUs get the command before either is waited for, so
            // they wind down at the same time.
            BBBPru::storeWord(control, CONTROL_ACK, 0);
            BBBPru::storeWord(control, CONTROL_COMMAND, COMMAND_STOP);
        }
    }
    for (auto [pru, control] : {std::pair{&pru1, &pru1Control}, std::pair{&pru0, &pru0Control}}) {
        if (!*pru) {
            continue;
        }
        if (wait && *control) {
            // The wait is limited to STOP_TRIES; the PRU is stopped afterwards whether it answered
            // or not.
            BBBPru::awaitWord(*control, CONTROL_ACK, STOPPED, STOP_TRIES);
        }
        (*pru)->stop();
        // The control pointer leads into this PRU's data RAM, so it is dropped together with the
        // PRU.
        pru->reset();
        *control = nullptr;
    }
}

int BBB48StringOutput::Close() {
    LogDebug(Loggers::ChannelOut, "BBB48StringOutput::Close()\n");
    if (hasSlots()) {
        StopPRU(true);
    }
    return ChannelOutput::Close();
}

void BBB48StringOutput::PrepData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBB48StringOutput::PrepData(%p)\n", channelData);
    if (!hasSlots() || !pru1) {
        return;
    }
    // StartPRU sets this to 0, so it is 1 for the first frame, which sendData copies without
    // comparing.
    frameCount++;
    PixelStringTester* tester = nullptr;
    if (testType != 0 && testCycle >= 0) {
        tester = PixelStringTester::getPixelStringTester(testType);
        if (tester) {
            tester->prepareTestData(testCycle, testPercent);
        }
    }
    prepData(mainFrame, channelData, tester);
    prepData(gpio0Frame, channelData, tester);
    // Test data is good for one frame: without another OverlayTestData call the next frame shows
    // the channel data again. testType stays set, since SendData still reads it for this frame.
    testCycle = -1;
}

// Interleaves the strings, byte j of a slot going to slot + j * n. In a frame of 16 slots, slot 2
// fills bytes 2, 18, 34 and so on. A negative output is an empty slot, which is passed over
// without closing the gap.
void BBB48StringOutput::prepData(FrameData& frame, unsigned char* channelData, PixelStringTester* tester) {
    const size_t n = frame.outputs.size();
    frame.lastLongest = 0;
    for (size_t slot = 0; slot < n; slot++) {
        if (frame.outputs[slot] < 0) {
            continue;
        }
        PixelString& port = *strings[size_t(frame.outputs[slot])];
        int length = port.outputChannels;
        const uint8_t* bytes = tester ? tester->createTestData(port, testCycle, testPercent, channelData, length)
                                      : port.prepareOutput(channelData);
        // Test data may be longer than the slot; the frame ends there.
        length = std::clamp(length, 0, frame.slotBytes());
        frame.lastLongest = std::max(frame.lastLongest, length);
        uint8_t* out = frame.currentBuffer + slot;
        for (int j = 0; j < length; j++, out += n) {
            *out = bytes[j];
        }
    }
}

int BBB48StringOutput::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBB48StringOutput::SendData(%p)\n", channelData);
    if (!hasSlots() || !pru1) {
        return 0;
    }
    // Both addresses are in place before either command is written, so a PRU that sees its command
    // finds the new buffer, and the two start close together.
    sendData(mainFrame, pru1Control);
    if (pru0Control) {
        sendData(gpio0Frame, pru0Control);
    }
    const uint32_t flag = testType == PIXEL_COUNT_TEST ? PIXEL_COUNT_FLAG : 0;
    // The length sent is that of this frame's longest string, not the configured one. A length of
    // 1500 (0x05DC) with the pixel count flag becomes 0x85DC.
    BBBPru::storeWord(pru1Control, CONTROL_COMMAND, uint32_t(mainFrame.lastLongest) | flag);
    if (pru0Control) {
        BBBPru::storeWord(pru0Control, CONTROL_COMMAND, uint32_t(gpio0Frame.lastLongest) | flag);
    }
    return static_cast<int>(channelCount);
}

// Publishes the current buffer and then swaps, so the next PrepData fills the other one while the
// PRU may still be reading this one. The previous buffer thereby holds what was last sent, which
// is what the comparison relies on.
void BBB48StringOutput::sendData(FrameData& frame, uint8_t* control) {
    if (frame.copyToPru) {
        const size_t length = size_t(frame.frameLength);
        // Every byte that goes into PRU memory counts, so a change late in a
        // long frame is not lost.
        const size_t copied = std::min(length, SHARED_RAM_START + pru1->sharedRAMSize);
        if (frameCount == 1 || memcmp(frame.currentBuffer, frame.previousBuffer, copied) != 0) {
            // For a frame of 20000 bytes this copies 7680, the second piece another 7680 from byte
            // 7624, and the shared RAM takes up to 4752 from byte 15248. Starting at byte 512
            // keeps the control words at the front of the data RAM intact.
            pru1->memcpyToPRU(pru1->dataRAM + PRU_RAM_OFFSET, frame.currentBuffer, std::min(length, PRU_RAM_PIECE));
            if (length > PRU_RAM_STRIDE) {
                pru1->memcpyToPRU(pru1->otherDataRAM + PRU_RAM_OFFSET, frame.currentBuffer + PRU_RAM_STRIDE,
                                  std::min(length - PRU_RAM_STRIDE, PRU_RAM_PIECE));
            }
            if (length > SHARED_RAM_START) {
                pru1->memcpyToPRU(pru1->sharedRAM, frame.currentBuffer + SHARED_RAM_START,
                                  std::min(length - SHARED_RAM_START, pru1->sharedRAMSize));
            }
        }
    }
    // The PRU needs its own address for the buffer, so the offset within the host's mapping is
    // added to ddrAddress. PRU 1's mapping serves both frames, as placeBuffers put them all there.
    BBBPru::storeWord(control, CONTROL_ADDRESS, pru1->ddrAddress + uint32_t(frame.currentBuffer - pru1->ddr));
    std::swap(frame.previousBuffer, frame.currentBuffer);
}

// Reports one range per string with pixels, gaps included: a map of channels 30, 31, 32 and 10
// gives 10 to 32. Entries at or above the channel limit are ignored.
void BBB48StringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    for (const auto& port : strings) {
        if (port->outputChannels <= 0) {
            continue;
        }
        // The starting values are crossed on purpose: if no entry is in range, lowest stays above
        // highest and nothing is reported.
        uint32_t lowest = VYRD_MAX_CHANNELS;
        uint32_t highest = 0;
        for (uint32_t channel : port->outputMap) {
            if (channel < VYRD_MAX_CHANNELS) {
                lowest = std::min(lowest, channel);
                highest = std::max(highest, channel);
            }
        }
        // A port reading a single channel still needs it.
        if (lowest <= highest) {
            callback(static_cast<int>(lowest), static_cast<int>(highest));
        }
    }
}

// Only remembers the request; the data is made in the next PrepData, which runs a test only for a
// non-zero type and a cycle of at least 0.
void BBB48StringOutput::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle,
                                        int testType, const Json::Value& config) {
    testCycle = cycleNum;
    testPercent = percentOfCycle;
    this->testType = testType;
}

void BBB48StringOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "BBB48StringOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    type          : %s\n", subType.c_str());
    LogDebug(Loggers::ChannelOut, "    strings       : %d\n", static_cast<int>(strings.size()));
    LogDebug(Loggers::ChannelOut, "    longest string: %d channels\n", std::max(mainFrame.longest, gpio0Frame.longest));
    for (size_t i = 0; i < strings.size(); i++) {
        LogDebug(Loggers::ChannelOut, "    string #%02d\n", static_cast<int>(i));
        strings[i]->DumpConfig();
    }
    ChannelOutput::DumpConfig();
}

// C linkage keeps the name unmangled, so the function can be looked up by name in the loaded
// library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<BBB48StringOutput>("BBB48String");
}
