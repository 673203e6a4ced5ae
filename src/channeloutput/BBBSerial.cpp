/*
 * Sends serial frames by building a PRU program for the cape's pins, starting it on PRU 0 and
 * passing it one interleaved frame at a time. Init reads the lanes, switches the pins, builds and
 * starts the program, and only then lets the base class begin. For each frame RawSendData fills a
 * buffer, waits until the command word shows the previous frame was taken, copies the data if it
 * changed and writes the command. The command block is shared with the PRU, so Close must end the
 * sending thread before it stops the program and unmaps the memory.
 */
#include "channeloutput/BBBSerial.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/warnings.h"
#include "channeloutput/CapeUtils.h"
#include "channeloutput/PRUProgramBuild.h"
#include "channeloutput/Plugin.h"
#include "util/GPIOUtils.h"

namespace {

using namespace std::chrono_literals;

const char* const BUILD_SCRIPT = "/opt/vyr/src/pru/compileSerial.sh";
const char* const PIN_HEADER = "SerialPinConfiguration.hp";
const char* const PROGRAM = "TavrinSerial.out";

// The command block at the start of PRU 0's data RAM, by byte: the frame's
// physical address (64 bits), the command and the stop acknowledgement.
constexpr size_t ADDRESS_LOW = 0;
constexpr size_t ADDRESS_HIGH = 4;
constexpr size_t COMMAND = 8;
constexpr size_t STOP_ACK = 12;
// The host writes COMMAND_FRAME or COMMAND_EXIT, and the word reading COMMAND_TAKEN again means
// that the program is ready for the next frame.
constexpr uint32_t COMMAND_TAKEN = 0;
constexpr uint32_t COMMAND_FRAME = 1;
constexpr uint32_t COMMAND_EXIT = 255;
constexpr uint32_t STOPPED = 0xFFFF;
// awaitWord polls once a millisecond, so this is also the limit in milliseconds.
constexpr int STOP_WAIT_STEPS = 50;
// The program finds the frame this far before the end of the DDR region.
constexpr size_t FRAME_FROM_END = 0x15000;


} // namespace

BBBSerialOutput::BBBSerialOutput(unsigned int startChannel, unsigned int channelCount)
    : ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::BBBSerialOutput(%u, %u)\n", startChannel, channelCount);
}

// Ends only the thread. Halting the PRU is left to Close, because destroying a BBBPru leaves its
// program running.
BBBSerialOutput::~BBBSerialOutput() {
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::~BBBSerialOutput()\n");
    // RawSendData must not run on a half-destroyed output.
    StopSendingThread();
}

// Returns 0 on failure and 1 when no lane is in use; in that case no program is built and
// commandBlock stays null.
int BBBSerialOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::Init(JSON)\n");
    lanes = SerialLanes::Read(config, startChannel);
    Json::Value pinConfig;
    if (!loadPinConfig(config, pinConfig)) {
        // No pin has been switched yet, so there is nothing to restore.
        return 0;
    }
    const SerialProgram program = GenerateSerialProgram(pinConfig, lanes);
    configuredPins = program.configuredPins;
    // Computed after GenerateSerialProgram, which drops lanes that have no pin and can so shorten
    // the span.
    channelCount = lanes.span(startChannel);
    if (!lanes.anyUsed()) {
        LogInfo(Loggers::ChannelOut, "No Serial Ouput Data needed\n");
        return 1;
    }
    if (!buildProgram(program) || !startProgram()) {
        restorePins();
        return 0;
    }
    // Both buffers start from the empty frame because they swap roles later and interleave writes
    // only channel data: a Pixelnet header must already be in each.
    curData = lanes.emptyFrame();
    lastData = curData;
    // Comes last, when the command block and both buffers are ready for RawSendData.
    return ThreadedChannelOutput::Init(config);
}

// The plain device name is tried first, then the name with the version's suffix: device "X" with
// version "2.x" looks up "X" and then "X-v2". Other versions get one lookup.
bool BBBSerialOutput::loadPinConfig(const Json::Value& config, Json::Value& pinConfig) {
    const std::string device = jsonString(config, "device", "");
    if (CapeUtils::INSTANCE.getStringConfig(device, pinConfig)) {
        return true;
    }
    const std::string version = jsonString(config, "pinoutVersion", "");
    const std::string suffix = version == "2.x" ? "-v2" : version == "3.x" ? "-v3" : "";
    if (!suffix.empty() && CapeUtils::INSTANCE.getStringConfig(device + suffix, pinConfig)) {
        return true;
    }
    LogErr(Loggers::ChannelOut, "Could not read pin configuration for %s%s\n", device.c_str(), suffix.c_str());
    WarningHolder::AddWarning("BBBSerial: Could not read pin configuration for " + device + suffix);
    return false;
}

bool BBBSerialOutput::buildProgram(const SerialProgram& program) {
    // The header must be in place before the script runs, since the program is compiled against
    // its pin definitions.
    if (!PRUProgramBuild::WriteFile("BBBSerial", PIN_HEADER, program.header)) {
        return false;
    }
    // Logged here, before the build starts: a child of this threaded
    // process must not take the logger's lock.
    std::string line = SystemPath(BUILD_SCRIPT);
    for (const std::string& argument : program.arguments) {
        line += " " + argument;
    }
    LogDebug(Loggers::ChannelOut, "BBBSerial::compilePRUCode() args: %s\n", line.c_str());
    if (PRUProgramBuild::Run("BBBSerial", BUILD_SCRIPT, program.arguments, {PROGRAM})) {
        return true;
    }
    const std::string image = PRUProgramBuild::File(PROGRAM);
    if (!FileExists(image)) {
        LogErr(Loggers::ChannelOut, "%s does not exist!\n", image.c_str());
    }
    WarningHolder::AddWarning("BBBSerial: Could not compile PRU program");
    return false;
}

bool BBBSerialOutput::startProgram() {
    pru = BBBPru::Open(0);
    if (!pru) {
        return false;
    }
    // Checked before the subtraction below, which is unsigned and would wrap for a smaller region.
    if (pru->ddrSize < FRAME_FROM_END) {
        const std::string why = "BBBSerial: the PRU memory of " + std::to_string(pru->ddrSize) +
                                " bytes cannot hold the frame buffer, which the program reads " +
                                std::to_string(FRAME_FROM_END) + " bytes before its end.";
        LogErr(Loggers::ChannelOut, "%s\n", why.c_str());
        WarningHolder::AddWarning(why);
        pru.reset();
        return false;
    }
    // For a DDR region of 0x40000 bytes the frame lies at offset 0x2B000. frameInPru is the host's
    // pointer to it and frameAddress the physical address of the same byte, so the two must change
    // together.
    frameInPru = pru->ddr + pru->ddrSize - FRAME_FROM_END;
    frameAddress = static_cast<uint32_t>(pru->ddrAddress + pru->ddrSize - FRAME_FROM_END);
    commandBlock = pru->dataRAM;
    BBBPru::storeWord(commandBlock, ADDRESS_LOW, frameAddress);
    // The upper half is 0 because Open accepts only DDR regions below 4 GiB.
    BBBPru::storeWord(commandBlock, ADDRESS_HIGH, 0);
    // The whole block is set before the PRU starts, so the program cannot act on a command left in
    // RAM by an earlier run.
    BBBPru::storeWord(commandBlock, COMMAND, COMMAND_TAKEN);
    BBBPru::storeWord(commandBlock, STOP_ACK, 0);
    const std::string image = PRUProgramBuild::File(PROGRAM);
    LogDebug(Loggers::ChannelOut, "Using program %s\n", image.c_str());
    if (!pru->run(image)) {
        // commandBlock points into memory that the reset unmaps, and RawSendData takes null to
        // mean that no program runs.
        commandBlock = nullptr;
        pru.reset();
        return false;
    }
    return true;
}

// Asks the program to exit, then halts the PRU whether or not it answered. The sending thread must
// have ended, or it could overwrite the exit command with a frame command.
void BBBSerialOutput::stopProgram() {
    // Nothing was started, or an earlier call has already stopped it.
    if (!pru) {
        return;
    }
    // Cleared before the command goes out, so that an old acknowledgement is not taken for the
    // answer to this one.
    BBBPru::storeWord(commandBlock, STOP_ACK, 0);
    BBBPru::storeWord(commandBlock, COMMAND, COMMAND_EXIT);
    if (!BBBPru::awaitWord(commandBlock, STOP_ACK, STOPPED, STOP_WAIT_STEPS)) {
        LogWarn(Loggers::ChannelOut,
                "BBBSerial: the PRU program did not acknowledge the stop within %d ms; PRU 0 is halted anyway\n",
                STOP_WAIT_STEPS);
    }
    pru->stop();
    BBBPru::storeWord(commandBlock, COMMAND, COMMAND_TAKEN);
    commandBlock = nullptr;
    pru.reset();
}

// Puts back the pins that GenerateSerialProgram switched, for when Init fails after that step.
// Clearing the list makes a second call do nothing.
void BBBSerialOutput::restorePins() {
    for (const std::string& name : configuredPins) {
        PinCapabilities::getPinByName(name).configPin("default", false, "");
    }
    configuredPins.clear();
}

int BBBSerialOutput::Close() {
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::Close()\n");
    // The sending thread ends first: the command block and the DDR region
    // go away with the PRU.
    StopSendingThread();
    stopProgram();
    // The sending thread has ended, so its counters can be read without a lock.
    if (skippedFrames > 0) {
        LogWarn(Loggers::ChannelOut, "BBBSerial: %u of %u frames were skipped because the PRU program was busy\n",
                skippedFrames, frames);
    }
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::Close() done\n");
    return ThreadedChannelOutput::Close();
}

// Reads the command word first, so an idle program costs no sleep. A stop request ends the wait
// early and is not counted as a skipped frame.
bool BBBSerialOutput::waitForProgram() {
    const auto deadline = std::chrono::steady_clock::now() + FramePeriod();
    while (BBBPru::loadWord(commandBlock, COMMAND) != COMMAND_TAKEN) {
        if (StopRequested()) {
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Only the first skip is reported here; later ones are just counted, and Close logs
            // the total.
            if (skippedFrames++ == 0) {
                LogWarn(Loggers::ChannelOut, "BBBSerial: the PRU program did not take a frame within a frame period; "
                                             "frames are skipped while it is busy\n");
                WarningHolder::AddWarning("BBBSerial: the PRU program does not keep up; frames are being skipped. "
                                          "Check that PRU 0 runs the serial program.");
            }
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

int BBBSerialOutput::RawSendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBBSerialOutput::RawSendData(%p)\n", channelData);
    if (!commandBlock) {
        return 0;
    }
    frames++;
    // Done before the wait, while the program may still be busy with the previous frame: curData
    // is host memory that the PRU does not read.
    lanes.interleave(channelData, startChannel, curData.data());
    if (!waitForProgram()) {
        // Without a swap, curData is simply filled again by the next frame, and lastData still
        // matches what the DDR region holds.
        return 0;
    }
    // pruHasFrame forces the first copy. lastData starts as the empty frame, so a first frame of
    // zeros would otherwise look unchanged and never reach the DDR region.
    if (!pruHasFrame || memcmp(curData.data(), lastData.data(), curData.size()) != 0) {
        pru->memcpyToPRU(frameInPru, curData.data(), curData.size());
        BBBPru::storeWord(commandBlock, ADDRESS_LOW, frameAddress);
        // lastData now equals the DDR contents. The older frame in curData is harmless, as
        // interleave overwrites every used lane and the others never change.
        std::swap(curData, lastData);
        pruHasFrame = true;
    }
    // Written last, so the frame and its address are in memory before the PRU sees the command. An
    // unchanged frame gets the command too and is sent again.
    BBBPru::storeWord(commandBlock, COMMAND, COMMAND_FRAME);
    return static_cast<int>(channelCount);
}

void BBBSerialOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    for (int lane = 0; lane < SERIAL_LANES; lane++) {
        if (lanes.used(lane)) {
            // Both ends are inclusive and count from 0: a lane of 512 channels starting at 0
            // reports 0 to 511.
            callback(lanes.start(lane), lanes.start(lane) + lanes.channels() - 1);
        }
    }
}

void BBBSerialOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "BBBSerialOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    Pixelnet      : %d\n", lanes.pixelnet() ? 1 : 0);
    LogDebug(Loggers::ChannelOut, "    Outputs       :\n");
    for (int lane = 0; lane < SERIAL_LANES; lane++) {
        // Lanes and channels are stored from 0 but printed from 1. Unused lanes are listed as
        // well.
        LogDebug(Loggers::ChannelOut, "        #%d: %d-%d (%d Ch)\n", lane + 1, lanes.start(lane) + 1,
                 lanes.start(lane) + lanes.channels(), lanes.channels());
    }
    ThreadedChannelOutput::DumpConfig();
}

// C linkage keeps the function's name unmangled, so that it can be looked up by name in the loaded
// library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<BBBSerialOutput>("BBBSerial");
}
