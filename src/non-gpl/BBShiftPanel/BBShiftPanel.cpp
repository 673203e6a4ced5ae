/*
 * Drives chains of LED panels by preparing frames in memory shared with the PRUs and handing them
 * over through a small command block in PRU 1's data RAM. Init claims the pins, checks the
 * configuration, builds the layout and frame maps, opens the PRUs, carves the frame buffers and
 * starts the programs, in that order because each step uses results of earlier ones. For each
 * frame PrepData fills the current buffer, and SendData shows it and moves on to the next buffer.
 * Plain panels are handed over entirely in SendData, while PWM panels take the frame in PrepData
 * and show it in SendData, with frameTaken linking the two. Close stops the programs before it
 * gives back the pins.
 */
#include "BBShiftPanel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/warnings.h"
#include "channeloutput/CapeUtils.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/Plugin.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

// Every pin the output switches, so that Close returns them all.
const char* const PRU_PINS[] = {"P1-20", "P1-29", "P1-31", "P1-33", "P1-36", "P2-02", "P2-04",
                                "P2-06", "P2-08", "P2-18", "P2-20", "P2-22", "P2-24", "P2-28",
                                "P2-30", "P2-32", "P2-33", "P2-34", "P2-35"};
// A subset of PRU_PINS that PWM panels move over to PRU 0. Because these pins are also in
// PRU_PINS, resetting that list returns them too; a pin added here must be added there as well.
const char* const PRU0_PWM_PINS[] = {"P1-31", "P2-28", "P2-30", "P2-32", "P2-34", "P1-36"};
const char* const OUTPUT_ENABLE_PIN = "P1-36";

const char* const PROGRAM_FOLDER = "/opt/vyr/src/non-gpl/BBShiftPanel/";
const char* const SHIFT_PROGRAM = "BBShiftPanel.out";
const char* const SHIFT_OE_PROGRAM = "BBShiftPanel_oe.out";
const char* const SHIFT_SINGLE_PROGRAM = "BBShiftPanel_single.out";
const char* const PWM_PROGRAM = "BBShiftPanel_pwm.out";
const char* const PWM_CLOCK_PROGRAM = "BBShiftPanel_gclk.out";

constexpr int PWM_ROW_ADDRESS_TYPE = 51;
// Panels of a chain: the PWM command block counts a scan row in driver
// chips of 16 columns in one byte.
constexpr int MAX_CHAIN = 16;

// The command block at the start of PRU 1's data RAM.
constexpr size_t CMD_ADDRESS = 0;
// Zero means that no command is pending. PWM panels get one of the command codes below, plain
// panels get the row length itself, and both get COMMAND_EXIT to stop.
constexpr size_t CMD_COMMAND = 4;
// Shares its two bytes with CMD_CHIPS and CMD_ROWS: a 16-bit store here overwrites both of those.
constexpr size_t CMD_PLANES = 6;       // plain panels: planes x rows; exit acknowledgement
constexpr size_t CMD_CHIPS = 6;        // PWM panels: row length / 16
constexpr size_t CMD_ROWS = 7;         // PWM panels: scan rows
constexpr size_t CMD_BRIGHTNESS = 8;   // plain panels: the brightness table
// The block is 480 bytes long and so ends before byte 496. It overlaps the brightness table, which
// is possible because a panel type uses just one of the two.
constexpr size_t CMD_REGISTERS = 16;   // PWM panels: the register block
constexpr uint16_t COMMAND_EXIT = 0xFFFF;
constexpr uint16_t PWM_LOAD_REGISTERS = 2;
constexpr uint16_t PWM_TAKE_FRAME = 8;
constexpr uint16_t PWM_SHOW_FRAME = 7;

constexpr auto COMMAND_WAIT = std::chrono::milliseconds(50);
constexpr auto COMMAND_POLL = std::chrono::microseconds(100);
// Polls are 1 ms apart, so an exit is given about 25 ms to be acknowledged before the PRU is
// stopped regardless.
constexpr int EXIT_POLLS = 25;

} // namespace

BBShiftPanelOutput::BBShiftPanelOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "BBShiftPanelOutput::BBShiftPanelOutput(%u, %u)\n", startChannel, channelCount);
}

BBShiftPanelOutput::~BBShiftPanelOutput() { LogDebug(Loggers::ChannelOut, "BBShiftPanelOutput::~BBShiftPanelOutput()\n"); }

bool BBShiftPanelOutput::isPWMPanel() const { return panelRowAddressType == PWM_ROW_ADDRESS_TYPE; }

void BBShiftPanelOutput::setPins(const char* const* pins, size_t count, const char* mode) {
    const bool out = std::string(mode) != "default";
    for (size_t i = 0; i < count; i++) {
        PinCapabilities::getPinByName(pins[i]).configPin(mode, out, "");
    }
}

// Pins are switched first, so each later refusal goes through abandon, which also stops whatever
// was started by then.
int BBShiftPanelOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "BBShiftPanelOutput::Init(JSON)\n");
    setPins(PRU_PINS, std::size(PRU_PINS), "pru1out");
    // A refused configuration leaves no pin driven and no PRU running.
    auto abandon = [this](int result) {
        // Does not wait for an acknowledgement. Before startPrus has set controlBlock this writes
        // no command and just releases the PRUs that were opened.
        stopPrus(false);
        setPins(PRU_PINS, std::size(PRU_PINS), "default");
        return result;
    };
    // Must come before the test of singlePRU and before the frames are created, as it sets both
    // singlePRU and outputLanes.
    if (!readPinConfig(config)) {
        return abandon(0);
    }
    // With two programs the output enable belongs to the one on PRU 0, so its pin is taken back
    // from PRU 1.
    if (!singlePRU) {
        PinCapabilities::getPinByName(OUTPUT_ENABLE_PIN).configPin("pru0out", true, "");
    }
    const PanelSettings settings = ReadPanelSettings(config, 12);
    panelWidth = settings.panelWidth;
    panelHeight = settings.panelHeight;
    panelScan = settings.panelScan;
    panelRowAddressType = settings.rowAddressType;
    if (isPWMPanel()) {
        setPins(PRU0_PWM_PINS, std::size(PRU0_PWM_PINS), "pru0out");
    }
    invertedData = settings.invertedData;
    brightness = settings.brightness;
    // PWM panels ignore the configured depth: their grey values are sent as 16 bits, which also
    // sets the size of a frame buffer.
    colorDepth = isPWMPanel() ? 16 : settings.colorDepth;
    outputByRow = settings.outputByRow;
    outputBlankRow = settings.outputBlankRow;

    std::string error;
    panelMatrix = BuildPanelLayout(config, settings, ShiftPanelFrames::LANES, MAX_CHAIN, error);
    if (!panelMatrix) {
        return abandon(refuse("BBShiftPanel: " + error + "."));
    }
    // Panel numbers count from 0 within a chain, so a highest number of 3 means a chain of 4
    // panels. Shorter chains are laid out as if they had this length too.
    int highestChain = 0;
    for (int i = 0; i < panelMatrix->PanelCount(); i++) {
        highestChain = std::max(highestChain, panelMatrix->Panel(i).panelNumber);
    }
    longestChain = highestChain + 1;
    width = panelMatrix->Width();
    height = panelMatrix->Height();
    // Computed in 64 bits so that a huge layout cannot wrap around and slip past the limit. A
    // layout of 64 x 32 pixels needs 6144 channels.
    const uint64_t needed = uint64_t(width) * height * 3;
    if (startChannel + needed > VYRD_MAX_CHANNELS) {
        return abandon(refuse("BBShiftPanel: the panels need " + std::to_string(needed) + " channels from channel " +
                              std::to_string(startChannel + 1) + ", past the last channel " +
                              std::to_string(VYRD_MAX_CHANNELS) + "."));
    }
    // Replaces the count given to the constructor; from here on the panels decide how many
    // channels the output covers.
    channelCount = static_cast<unsigned int>(needed);
    matrix = BuildSubMatrices(config, startChannel, width, height);

    ShiftPanelGeometry geometry;
    geometry.panelWidth = panelWidth;
    geometry.panelHeight = panelHeight;
    geometry.panelScan = panelScan;
    geometry.interleave = settings.interleave;
    geometry.longestChain = longestChain;
    geometry.colorDepth = colorDepth;
    geometry.pwm = isPWMPanel();
    geometry.outputByRow = outputByRow;
    // PWM panels take 12-bit grey values.
    const auto gamma = PanelGammaCurve(settings.gamma, isPWMPanel() ? 12 : colorDepth);
    frames = ShiftPanelFrames::Create(geometry, *panelMatrix, outputLanes, channelCount, gamma, error);
    if (!frames) {
        return abandon(refuse("BBShiftPanel: " + error + "."));
    }
    // The PRUs are opened only after the layout and the frame maps were accepted, since the
    // buffers carved next need both the PRU memory and the frame size.
    if (!openPrus()) {
        return abandon(0);
    }
    if (!carveFrameBuffers()) {
        return abandon(0);
    }
    if (!startPrus()) {
        return abandon(0);
    }
    // Comes after startPrus because the registers are loaded by a command that the running program
    // has to carry out.
    if (isPWMPanel()) {
        if (!loadPWMRegisters()) {
            return abandon(0);
        }
    } else {
        // The number of blocks in a frame, which is also the number of table entries: 12 planes of
        // 16 rows make 192. The command word stays 0 until the first SendData, so the table is
        // complete before a frame is announced.
        store16(CMD_PLANES, static_cast<uint16_t>(colorDepth * frames->rows()));
        writeBrightnessTable();
    }
    AddPanelOverlayModel(config, startChannel, channelCount, invertedData, height);
    // The standard library may report 0 when it cannot tell the number of cores. The pool starts
    // after the last use of abandon, which does not stop it.
    const unsigned workers = std::thread::hardware_concurrency();
    pool.start(workers);
    return ChannelOutput::Init(config);
}

// Fills outputLanes and singlePRU from the named pin configuration. On false a warning or refusal
// was already issued, and outputLanes may be partly overwritten.
bool BBShiftPanelOutput::readPinConfig(const Json::Value& config) {
    configName = jsonString(config, "configName", "");
    Json::Value pins;
    if (!CapeUtils::INSTANCE.getPanelConfig(configName, pins)) {
        LogErr(Loggers::ChannelOut, "Could not read panel pin configuration for %s\n", configName.c_str());
        WarningHolder::AddWarning("BBShiftPanel: Could not read panel pin configuration for " + configName);
        return false;
    }
    const Json::Value& outputs = pins["outputs"];
    if (!outputs.isArray() || outputs.size() > ShiftPanelFrames::LANES) {
        refuse("BBShiftPanel: the pin configuration " + configName + " lists " +
               std::to_string(outputs.isArray() ? outputs.size() : 0) +
               " outputs; it must list them in \"outputs\", at most 8.");
        return false;
    }
    // Outputs that are not listed keep their default lane, which equals their index.
    for (Json::ArrayIndex i = 0; i < outputs.size(); i++) {
        const std::string name = outputs[i].isObject() ? jsonString(outputs[i], "pin", "") : "";
        const auto* pin = dynamic_cast<const BBBPinCapabilities*>(PinCapabilities::getPinByName(name).ptr());
        // The pin's bit number on PRU 1 becomes a bit position within a data byte, hence the limit
        // to 0-7. Pins of another kind or without a PRU 1 function fail here as well.
        if (!pin || pin->pru1Pin < 0 || pin->pru1Pin >= ShiftPanelFrames::LANES) {
            refuse("BBShiftPanel: output " + std::to_string(i + 1) + " of the pin configuration " + configName +
                   " is on pin \"" + name + "\", which is not one of PRU 1's data lanes 0-7.");
            return false;
        }
        outputLanes[i] = static_cast<uint8_t>(pin->pru1Pin);
    }
    singlePRU = jsonBool(pins, "singlePRU", false);
    return true;
}

// PWM panels need PRU 0 for their grey clock even if the pin configuration says singlePRU. If PRU
// 0 cannot be opened, PRU 1 stays open until abandon releases it.
bool BBShiftPanelOutput::openPrus() {
    pru = BBBPru::Open(1);
    if (pru && (isPWMPanel() || !singlePRU)) {
        pru0 = BBBPru::Open(0);
        return pru0 != nullptr;
    }
    return pru != nullptr;
}

bool BBShiftPanelOutput::carveFrameBuffers() {
    // Rounds to whole 4096-byte pages and leaves between 4097 and 8192 spare bytes behind the
    // frame. A frame of 147456 bytes becomes a step of 155648, which is 38 pages.
    const size_t step = (frames->frameBytes() + 8192) & ~size_t(4095);
    if (step > pru->ddrSize) {
        refuse("BBShiftPanel: the PRU memory of " + std::to_string(pru->ddrSize) +
               " bytes cannot hold a frame buffer of " + std::to_string(step) + " bytes; use fewer or smaller panels.");
        return false;
    }
    frameBuffers = {};
    // The first buffer was checked above and may fill the memory entirely; further ones must end
    // before its last byte. Buffers that do not fit stay null at the end of the array, and
    // SendData passes over them.
    for (size_t k = 0; k < frameBuffers.size() && (k == 0 || (k + 1) * step < pru->ddrSize); k++) {
        frameBuffers[k] = pru->ddr + k * step;
        pru->clearPRUMem(frameBuffers[k], step);
    }
    currentBuffer = 0;
    return true;
}

// Setting controlBlock marks the command block as usable, so that stopPrus sends an exit even if
// just one of two programs started.
bool BBShiftPanelOutput::startPrus() {
    controlBlock = pru->dataRAM;
    // A command left by an earlier program must not reach this one.
    store16(CMD_COMMAND, 0);
    const std::string folder = SystemPath(PROGRAM_FOLDER);
    if (isPWMPanel()) {
        // PRU 0 goes first here, so the clock program is started before the program that drives
        // the panels. If it fails, PRU 1 is not started.
        return pru0->run(folder + PWM_CLOCK_PROGRAM) && pru->run(folder + PWM_PROGRAM);
    }
    if (singlePRU) {
        return pru->run(folder + SHIFT_SINGLE_PROGRAM);
    }
    return pru->run(folder + SHIFT_PROGRAM) && pru0->run(folder + SHIFT_OE_PROGRAM);
}

// Asks the programs to exit, then stops and releases both PRUs. With wait set it first gives them
// time to finish cleanly; otherwise it stops them right after writing the exit.
void BBShiftPanelOutput::stopPrus(bool wait) {
    // The command block is ours once the programs were started.
    if (controlBlock) {
        // The program clears the command word when it finishes a command, so
        // an exit written over a command still running would be lost.
        if (wait && isPWMPanel()) {
            // The result is ignored on purpose of ending: after 50 ms the exit is written even if
            // the command is still pending.
            waitForCommandDone();
        }
        store16(CMD_COMMAND, COMMAND_EXIT);
        // Also serves as the acknowledgement: the loop below ends early once the program changes
        // this word from 0xFFFF.
        store16(CMD_PLANES, COMMAND_EXIT);
        for (int i = 0; wait && i < EXIT_POLLS && load16(CMD_PLANES) == COMMAND_EXIT; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (pru) {
        pru->stop();
        // A null pru is what makes PrepData and SendData return at once after Close or a refused
        // Init.
        pru.reset();
    }
    if (pru0) {
        pru0->stop();
        pru0.reset();
    }
    // A second call finds no command block and no PRUs and does nothing, as when Close follows a
    // refused Init.
    controlBlock = nullptr;
}

// Writes one 8-byte entry per block, on-time first. The entries must follow the order in which
// ShiftPanelFrames lays out the planes, so colorDepth and outputByRow have to be the values the
// frames were created with.
void BBShiftPanelOutput::writeBrightnessTable() {
    ShiftPanelTiming timing;
    timing.rowLength = frames->rowLength();
    timing.rows = frames->rows();
    timing.colorDepth = colorDepth;
    timing.brightness = brightness;
    timing.rowAddressType = panelRowAddressType;
    timing.outputByRow = outputByRow;
    timing.outputBlankRow = outputBlankRow;
    size_t at = CMD_BRIGHTNESS;
    for (const ShiftPanelBrightness& entry : ShiftPanelBrightnessTable(timing)) {
        store32(at, entry.onTime);
        store32(at + 4, entry.rowWord);
        at += 8;
    }
}

bool BBShiftPanelOutput::loadPWMRegisters() {
    const auto block = PWMRegisterBlock(frames->rows(), brightness);
    pru->memcpyToPRU(controlBlock + CMD_REGISTERS, block.data(), block.size());
    const bool ready = waitForCommandDone();
    if (ready) {
        // PRU 0 reads its clock divider from the first byte of its own data RAM. Brightness 10
        // gives 3 and brightness 5 gives 6, so brighter panels get a smaller divider.
        __atomic_store_n(pru0->dataRAM, PWMClockDivider(brightness), __ATOMIC_RELEASE);
        // The chip count must fit in one byte, which MAX_CHAIN is there to ensure. A row length of
        // 128 gives 8 chips.
        store8(CMD_CHIPS, static_cast<uint8_t>(frames->rowLength() / 16));
        store8(CMD_ROWS, static_cast<uint8_t>(frames->rows()));
        store16(CMD_COMMAND, PWM_LOAD_REGISTERS);
    }
    // Panels whose registers were not loaded show nothing useful.
    if (!ready || !waitForCommandDone()) {
        refuse("BBShiftPanel: the PRU program for PWM panels did not load the panels' registers within 50 ms; the "
               "panels are not driven.");
        return false;
    }
    return true;
}

// Returns at once when the command word is already 0. After the last sleep the word is read once
// more before the deadline counts, and the steady clock keeps changes of the system time from
// altering the wait.
bool BBShiftPanelOutput::waitForCommandDone() {
    const auto deadline = std::chrono::steady_clock::now() + COMMAND_WAIT;
    while (load16(CMD_COMMAND) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(COMMAND_POLL);
    }
    return true;
}

void BBShiftPanelOutput::skipFrame(const char* step) {
    if (skippedFrames++ == 0) {
        LogWarn(Loggers::ChannelOut,
                "BBShiftPanel: the PRU did not finish its last command within 50 ms (%s); frames are skipped until "
                "it does\n",
                step);
        WarningHolder::AddWarning("BBShiftPanel: the PRU did not finish its last command within 50 ms; frames are "
                                  "skipped until it does.");
    }
}

// Translates a buffer pointer into the address the PRU uses. The first buffer lies at ddrAddress;
// with a step of 155648 the third lies 311296 bytes above it.
uint32_t BBShiftPanelOutput::physicalAddress(const uint8_t* buffer) const {
    return static_cast<uint32_t>(pru->ddrAddress + (buffer - frameBuffers[0]));
}

// The programs stop first, while the pins are still theirs, and the pins go back to default
// afterwards.
int BBShiftPanelOutput::Close() {
    LogDebug(Loggers::ChannelOut, "BBShiftPanelOutput::Close()\n");
    stopPrus(true);
    setPins(PRU_PINS, std::size(PRU_PINS), "default");
    pool.stop();
    if (skippedFrames > 0) {
        LogWarn(Loggers::ChannelOut, "BBShiftPanel: %llu frames were skipped because the PRU was busy\n",
                static_cast<unsigned long long>(skippedFrames));
    }
    return ChannelOutput::Close();
}

void BBShiftPanelOutput::PrepData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBShiftPanelOutput::PrepData(%p)\n", channelData);
    if (!pru) {
        return;
    }
    // Changes channelData in place, so it has to run before the frame is built from it.
    matrix->OverlaySubMatrices(channelData);
    uint8_t* frame = frameBuffers[currentBuffer];
    frames->prepare(channelData + startChannel, frame, pool);
    // Plain panels are done here: SendData flushes the frame and announces it.
    if (!isPWMPanel()) {
        return;
    }
    BBBPru::flushToPRU(frame, frames->frameBytes());
    // If the PRU is still busy, the frame is dropped and SendData sends no show command for it.
    frameTaken = waitForCommandDone();
    if (!frameTaken) {
        skipFrame("taking a frame");
        return;
    }
    BBBPru::flushToPRU(frame, frames->frameBytes());
    // The address, chip count and row count are stored before the command, as the PRU may act on
    // them as soon as the command word is set.
    store32(CMD_ADDRESS, physicalAddress(frame));
    store8(CMD_CHIPS, static_cast<uint8_t>(frames->rowLength() / 16));
    store8(CMD_ROWS, static_cast<uint8_t>(frames->rows()));
    store16(CMD_COMMAND, PWM_TAKE_FRAME);
}

int BBShiftPanelOutput::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBShiftPanelOutput::SendData(%p)\n", channelData);
    if (!pru) {
        return 0;
    }
    if (isPWMPanel()) {
        // A frame the PRU did not take was counted when it was skipped.
        if (frameTaken && !waitForCommandDone()) {
            skipFrame("showing a frame");
        } else if (frameTaken) {
            store8(CMD_CHIPS, static_cast<uint8_t>(frames->rowLength() / 16));
            store8(CMD_ROWS, static_cast<uint8_t>(frames->rows()));
            store16(CMD_COMMAND, PWM_SHOW_FRAME);
        }
        // Cleared so that another SendData without a new PrepData does not repeat the show
        // command.
        frameTaken = false;
    } else {
        uint8_t* frame = frameBuffers[currentBuffer];
        // Flushed before the address and command are stored, because the PRU may start reading the
        // frame once it sees them.
        BBBPru::flushToPRU(frame, frames->frameBytes());
        store16(CMD_PLANES, static_cast<uint16_t>(colorDepth * frames->rows()));
        store32(CMD_ADDRESS, physicalAddress(frame));
        // The row length doubles as the command that starts the frame. Unlike PWM panels, plain
        // ones do not wait for the previous command to be cleared.
        store16(CMD_COMMAND, static_cast<uint16_t>(frames->rowLength()));
    }
    // Steps to the next buffer that exists: with two buffers the index goes 0, 1, 0, and with one
    // it stays 0. The loop ends because buffer 0 exists whenever pru is open after Init.
    do {
        currentBuffer = (currentBuffer + 1) % frameBuffers.size();
    } while (!frameBuffers[currentBuffer]);
    return static_cast<int>(channelCount);
}

void BBShiftPanelOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    // The range includes its last channel, so a count of 0 would give an end before the start.
    // Start 0 with 6144 channels reports 0 to 5 less than 6149 exclusive, that is 0 to 6143.
    if (channelCount > 0) {
        callback(static_cast<int>(startChannel), static_cast<int>(startChannel + channelCount - 1));
    }
}

void BBShiftPanelOutput::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle,
                                         int testType, const Json::Value& config) {
    panelMatrix->drawTestPattern(channelData + startChannel, cycleNum, testType, ShiftPanelFrames::LANES);
}

void BBShiftPanelOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "BBShiftPanelOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    Width          : %d\n", width);
    LogDebug(Loggers::ChannelOut, "    Height         : %d\n", height);
    LogDebug(Loggers::ChannelOut, "    Panel Width    : %d\n", panelWidth);
    LogDebug(Loggers::ChannelOut, "    Panel Height   : %d\n", panelHeight);
    LogDebug(Loggers::ChannelOut, "    Color Depth    : %d\n", colorDepth);
    LogDebug(Loggers::ChannelOut, "    Longest Chain  : %d\n", longestChain);
    LogDebug(Loggers::ChannelOut, "    Inverted Data  : %d\n", invertedData);
    // The frames exist only after Init got that far, so 0 is printed otherwise.
    LogDebug(Loggers::ChannelOut, "    Output Rows    : %d\n", frames ? frames->rows() : 0);
    LogDebug(Loggers::ChannelOut, "    Output Length  : %d\n", frames ? frames->rowLength() : 0);
    LogDebug(Loggers::ChannelOut, "    Addressing Mode: %d %s\n", panelRowAddressType, isPWMPanel() ? "PWM" : "Shift");
    ChannelOutput::DumpConfig();
}

// The command block is shared with the PRU: every access is one whole,
// ordered load or store, and the command word is always written last.
uint16_t BBShiftPanelOutput::load16(size_t byte) const {
    // Acquire order keeps reads that follow from being moved ahead of this one.
    return __atomic_load_n(reinterpret_cast<uint16_t*>(controlBlock + byte), __ATOMIC_ACQUIRE);
}
void BBShiftPanelOutput::store8(size_t byte, uint8_t value) {
    __atomic_store_n(controlBlock + byte, value, __ATOMIC_RELEASE);
}
void BBShiftPanelOutput::store16(size_t byte, uint16_t value) {
    __atomic_store_n(reinterpret_cast<uint16_t*>(controlBlock + byte), value, __ATOMIC_RELEASE);
}
// Offsets must be multiples of 4 here and of 2 for the 16-bit accesses; the table's start at 8
// with steps of 8 keeps to this.
void BBShiftPanelOutput::store32(size_t byte, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(controlBlock + byte), value, __ATOMIC_RELEASE);
}

// C linkage keeps the symbol name unmangled, so it can be looked up by name.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<BBShiftPanelOutput>("BBShiftPanel");
}
