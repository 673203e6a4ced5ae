/*
 * Drives LED matrix panels through a PRU program built for their layout. Init reads the settings,
 * builds and starts the program, places a ring of frame buffers in the PRUs' DDR memory and fills
 * the lookup tables. For each frame PrepData turns channel bytes into GPIO words, one set per bit
 * plane, and SendData hands the buffer's physical address to the PRU through the command block.
 * Both work on currentBuffer, which SendData advances, so PrepData has to run first. Close sends
 * the exit command, stops the PRUs and resets the pins.
 */
#include "channeloutput/BBBMatrix.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/warnings.h"
#include "channeloutput/CapeUtils.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PRUProgramBuild.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/Plugin.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

const char* const BUILD_SCRIPT = "/opt/vyr/src/pru/compileMatrix.sh";
const char* const PIN_HEADER = "PanelPinConfiguration.hp";
const char* const PROGRAM = "TavrinMatrix.out";
const char* const COPY_PROGRAM = "TavrinMatrixPRUCpy.out";
const char* const STATS_FILE = "framerates.txt";

// Command block words in the PRU's data RAM.
constexpr int CMD_ADDRESS = 0;
constexpr int CMD_COMMAND = 1;
constexpr int CMD_STATS = 7;
constexpr uint32_t COMMAND_IDLE = 0;
constexpr uint32_t COMMAND_FRAME = 1;
constexpr uint32_t COMMAND_EXIT = 255;
constexpr size_t PWM_PERIOD_BYTE = 12;
constexpr size_t CONTROL_BLOCK_CLEARED = 0x61c;
constexpr size_t COPY_BLOCK_CLEARED = 24;
// The PRU publishes its PWM period soon after it starts; one that has not
// within this time is not running the program it was given.
constexpr auto PWM_PERIOD_WAIT = std::chrono::seconds(1);

} // namespace

BBBMatrix::BBBMatrix(unsigned int startChannel, unsigned int channelCount) : ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "BBBMatrix::BBBMatrix(%u, %u)\n", startChannel, channelCount);
}

BBBMatrix::~BBBMatrix() { LogDebug(Loggers::ChannelOut, "BBBMatrix::~BBBMatrix()\n"); }

// From buildProgram on, each failure path calls restorePins, and from startPrus on also stopPrus,
// because pins may be configured and programs running by then. bankBits is filled from the pins in
// the generated program, so that step has to follow buildProgram.
int BBBMatrix::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "BBBMatrix::Init(JSON)\n");
    const PanelSettings settings = ReadPanelSettings(config, 8);
    panelWidth = settings.panelWidth;
    panelHeight = settings.panelHeight;
    panelScan = settings.panelScan;
    panelInterleave = settings.interleave;
    invertedData = settings.invertedData;
    brightness = settings.brightness;
    colorDepth = settings.colorDepth;
    rowAddressType = settings.rowAddressType;
    outputByRow = settings.outputByRow;
    outputBlankRow = settings.outputBlankRow;
    colorOrder = settings.colorOrder;

    std::string error;
    panelMatrix = BuildPanelLayout(config, settings, MATRIX_MAX_OUTPUTS, MATRIX_MAX_CHAIN, error);
    if (!panelMatrix) {
        return refuse("BBBMatrix: " + error + ".");
    }
    outputPanels.assign(MATRIX_MAX_OUTPUTS, {});
    int highestOutput = 0;
    int highestChain = 0;
    for (int o = 0; o < MATRIX_MAX_OUTPUTS; o++) {
        outputPanels[o] = panelMatrix->PanelsOnOutput(o);
        outputUsed[o] = !outputPanels[o].empty();
        for (int index : outputPanels[o]) {
            highestOutput = std::max(highestOutput, o);
            highestChain = std::max(highestChain, panelMatrix->Panel(index).panelNumber);
        }
    }
    // Counts run up to the highest position in use, gaps included: panels on outputs 0 and 3 alone
    // give an outputCount of 4. buildProgram later replaces it with the program's own count.
    outputCount = highestOutput + 1;
    longestChain = highestChain + 1;
    width = panelMatrix->Width();
    height = panelMatrix->Height();
    rows = panelHeight * outputCount;

    interleaveHandler = PanelInterleaveHandler::createHandler(panelInterleave, panelWidth, panelHeight, panelScan);
    if (!interleaveHandler) {
        LogErr(Loggers::ChannelOut, "BBBMatrix: Unable to create PanelInterleaveHandler for %s\n",
               panelInterleave.c_str());
        WarningHolder::AddWarning("BBBMatrix: Unable to create PanelInterleaveHandler for " + panelInterleave);
        return 0;
    }
    if (!interleaveHandler->fitsScan()) {
        return refuse("BBBMatrix: the panel interleave \"" + panelInterleave + "\" does not fit panels of " +
                      std::to_string(panelHeight) + " rows driven over " + std::to_string(panelScan) +
                      " scan rows.");
    }

    // Computed in 64 bits so that large sizes cannot wrap below the limit. A 64 by 32 matrix needs
    // 6144 channels; this figure then replaces the channelCount given to the constructor.
    const uint64_t needed = uint64_t(width) * height * 3;
    if (startChannel + needed > VYRD_MAX_CHANNELS) {
        return refuse("BBBMatrix: the panels need " + std::to_string(needed) + " channels from channel " +
                      std::to_string(startChannel + 1) + ", past the last channel " +
                      std::to_string(VYRD_MAX_CHANNELS) + ".");
    }
    channelCount = static_cast<unsigned int>(needed);
    matrix = BuildSubMatrices(config, startChannel, width, height);
    rowSize = longestChain * panelWidth * 3;
    // Bytes for at least 8 bit planes, even at a lower depth. One 32 by 16 panel at 8 scan rows
    // and depth 8 gives 32768 bytes: planeRowWords is 128, 8 planes make a row of 1024 words, and
    // 8 rows make 8192 words.
    frameSize = size_t(std::max(colorDepth, 8)) * longestChain * panelWidth * (panelHeight / 2) * 16;
    frameData.assign(frameSize / 4, 0);
    planeRowWords = size_t(4) * panelWidth * longestChain * panelHeight / (2 * panelScan);
    rowWords = planeRowWords * colorDepth;

    Json::Value pinConfig;
    if (!loadPinConfig(config, pinConfig)) {
        return 0;
    }
    if (!CheckMatrixPinConfig(pinConfig, outputCount, outputUsed, panelScan, error)) {
        return refuse("BBBMatrix: the pin configuration " + jsonString(pinConfig, "longName", "") +
                      " cannot be used: " + error + ".");
    }
    if (!buildProgram(pinConfig)) {
        restorePins();
        return 0;
    }
    if (!openPrus(program.singlePRU, program.pru)) {
        restorePins();
        return 0;
    }
    // The ring of frame buffers in the DDR region, each a frame and a gap.
    const size_t step = (frameSize + 8192) & ~size_t(4095);
    const size_t region = pru->ddrSize;
    bufferCount = 0;
    if (program.dataOffset >= 0 && size_t(program.dataOffset) < region) {
        // The step is a multiple of 4096 and leaves more than 4096 bytes between frames: frames of
        // 32768 bytes are 40960 apart. At most 8 buffers are placed, and each one's step must end
        // short of the region's end.
        for (int k = 0; k < 8 && size_t(program.dataOffset) + (k + 1) * step < region; k++) {
            frameBuffers[k] = pru->ddr + program.dataOffset + k * step;
            bufferCount++;
        }
    }
    if (bufferCount == 0) {
        pru.reset();
        pruCopy.reset();
        restorePins();
        return refuse("BBBMatrix: the PRU memory of " + std::to_string(region) + " bytes cannot hold a frame of " +
                      std::to_string(frameSize) + " bytes at the pin configuration's dataOffset of " +
                      std::to_string(program.dataOffset) + " bytes.");
    }
    dataOffset = program.dataOffset;
    currentBuffer = 0;
    if (!startPrus()) {
        stopPrus();
        restorePins();
        return 0;
    }
    gammaCurve = PanelGammaCurve(settings.gamma, colorDepth);
    if (program.pwm && !waitForPWMPeriod()) {
        stopPrus();
        restorePins();
        return refuse("BBBMatrix: the PRU program did not report its PWM period within a second; the panels are "
                      "not driven.");
    }

    // Spreads the gamma-corrected value so that bit b lies at position 6 * (b % 6), in low for
    // bits 0 to 5 and in high from 6 up. The five free places between leave room for the other
    // data lines that PrepData shifts in. A corrected value of 5 sets low bits 0 and 12.
    for (int value = 0; value < 256; value++) {
        for (int b = 0; b < colorDepth; b++) {
            if (gammaCurve[value] & (1 << b)) {
                (b < 6 ? spread[value].low : spread[value].high) |= uint64_t(1) << (6 * (b % 6));
            }
        }
    }
    chainPanels.assign(longestChain, {});
    for (int o = 0; o < outputCount; o++) {
        for (int index : outputPanels[o]) {
            const LEDPanel& panel = panelMatrix->Panel(index);
            const std::vector<uint32_t>& map = panel.pixelMap();
            ChainPanel& entry = chainPanels[panel.panelNumber].emplace_back();
            entry.output = o;
            // Each pixel is stored as the lowest of its three channel offsets. The colour
            // distances are taken from the first pixel and serve the whole panel, so a panel must
            // keep one colour order: a map starting 5, 3, 4 gives node 3 and distances 2, 0, 1.
            for (size_t p = 0; p < map.size(); p += 3) {
                entry.nodes.push_back(std::min({map[p], map[p + 1], map[p + 2]}));
            }
            for (int c = 0; c < 3; c++) {
                entry.colour[c] = map.empty() ? 0 : map[c] - entry.nodes[0];
            }
        }
    }
    slotOf.assign(size_t(panelWidth) * (panelHeight / 2), 0);
    scanRowOf.assign(panelHeight / 2, 0);
    // Only the upper half is mapped, as rows y and y + panelHeight / 2 share their frame words.
    // The scan row is taken at x = 0 and used for the whole line, so it must not depend on x.
    for (int y = 0; y < panelHeight / 2; y++) {
        int unused = 0;
        interleaveHandler->map(0, y, unused, scanRowOf[y]);
        for (int x = 0; x < panelWidth; x++) {
            interleaveHandler->map(x, y, slotOf[size_t(y) * panelWidth + x], unused);
        }
    }
    bankBits.assign(MATRIX_MAX_OUTPUTS, {});
    for (int o = 0; o < MATRIX_MAX_OUTPUTS; o++) {
        // Precomputes the GPIO masks of each six-bit combination: bits 0 to 2 are the upper
        // pixel's colours, 3 to 5 the lower's, the order in which PrepData gathers them.
        // Combination 17 (bits 0 and 4) joins the masks of pins[o][0][0] and pins[o][1][1], in one
        // word if they share a bank.
        for (int bits = 0; bits < 64; bits++) {
            for (int k = 0; k < 6; k++) {
                if (bits & (1 << k)) {
                    const MatrixDataPin& pin = program.pins[o][k / 3][k % 3];
                    bankBits[o][bits][pin.bank] |= pin.mask;
                }
            }
        }
    }

    AddPanelOverlayModel(config, startChannel, channelCount, invertedData, height);

    // Light every LED once, then blank, so a panel that stays dark shows a
    // wiring fault rather than a frame that has not come yet.
    for (uint8_t fill : {uint8_t(0x01), uint8_t(0x00)}) {
        for (int k = 0; k < bufferCount; k++) {
            memset(frameBuffers[k], fill, frameSize);
        }
        BBBPru::flushToPRU(frameBuffers[0], region - dataOffset);
        SendData(nullptr);
    }
    return ChannelOutput::Init(config);
}

// Builds the file name from the board and the wiring setting, then looks it up through CapeUtils.
// Only v2 and v3 add a suffix, so "v2" on a PocketBeagle asks for Trellimor-v2; other values are
// ignored.
bool BBBMatrix::loadPinConfig(const Json::Value& config, Json::Value& pinConfig) {
    std::string name = getBeagleBoneType() == PocketBeagle ? "Trellimor" : "Marquenel";
    const std::string wiring = jsonString(config, "wiringPinout", "");
    if (wiring == "v2" || wiring == "v3") {
        name += "-" + wiring;
    }
    const std::string staged = getVyrMediaDir() + "/tmp/panels/";
    if (!FileExists(staged + name + ".json") && FileExists(staged + "CapePanels.json")) {
        name = "CapePanels";
    }
    std::string lastTried;
    std::optional<std::string> path = CapeUtils::INSTANCE.findConfig(CapeUtils::Kind::Panels, name, lastTried);
    if (!path) {
        LogErr(Loggers::ChannelOut, "No output pin configuration for %s - %s\n", name.c_str(), lastTried.c_str());
        WarningHolder::AddWarning("BBBMatrix: No output pin configuration for " + name);
        return false;
    }
    LogDebug(Loggers::ChannelOut, "Using panel pinout from %s\n", path->c_str());
    if (!LoadJsonFromFile(*path, pinConfig) || !pinConfig.isObject()) {
        LogErr(Loggers::ChannelOut, "Could not read pin configuration for %s - %s\n", name.c_str(), path->c_str());
        WarningHolder::AddWarning("BBBMatrix: Could not read pin configuration for " + name);
        return false;
    }
    LogDebug(Loggers::ChannelOut, "Using pin configuration for %s from %s\n",
             jsonString(pinConfig, "longName", "").c_str(), path->c_str());
    return true;
}

bool BBBMatrix::buildProgram(const Json::Value& pinConfig) {
    MatrixProgramSpec spec;
    spec.geometry = {outputCount, longestChain, panelWidth, panelHeight, panelScan, colorDepth, brightness};
    spec.outputUsed = outputUsed;
    spec.rowAddressType = rowAddressType;
    spec.outputByRow = outputByRow;
    spec.outputBlankRow = outputBlankRow;
    // The result carries configuredPins, which restorePins needs, so it is stored before the build
    // can fail.
    program = GenerateMatrixProgram(pinConfig, spec, getVyrMediaDir() + "/config/ledscape_dimming");
    outputCount = program.outputCount;
    std::vector<std::string> images = {PROGRAM};
    if (!program.singlePRU) {
        images.push_back(COPY_PROGRAM);
    }
    // The script runs only after the pin header was written; && skips it when the write fails.
    // COPY_PROGRAM is listed as an image only for a two-PRU program.
    return PRUProgramBuild::WriteFile("BBBMatrix", PIN_HEADER, program.header) &&
           PRUProgramBuild::Run("BBBMatrix", BUILD_SCRIPT, program.arguments, images);
}

bool BBBMatrix::openPrus(bool singlePRU, int pruNumber) {
    if (!singlePRU) {
        pruCopy = BBBPru::Open(pruNumber == 0 ? 1 : 0);
        if (!pruCopy) {
            return false;
        }
    }
    pru = BBBPru::Open(pruNumber);
    return pru != nullptr;
}

bool BBBMatrix::startPrus() {
    if (pruCopy) {
        pruCopy->clearPRUMem(pruCopy->dataRAM, COPY_BLOCK_CLEARED);
    }
    controlBlock = reinterpret_cast<volatile uint32_t*>(pru->dataRAM);
    // Clearing precedes the writes below, which it would erase, and the start of the program: a
    // zero at PWM_PERIOD_BYTE is how waitForPWMPeriod tells that no period has been published yet.
    pru->clearPRUMem(pru->dataRAM, CONTROL_BLOCK_CLEARED);
    controlBlock[CMD_ADDRESS] = static_cast<uint32_t>(pru->ddrAddress + dataOffset);
    controlBlock[CMD_COMMAND] = COMMAND_IDLE;
    controlBlock[2] = 0;
    if (pruCopy && !pruCopy->run(PRUProgramBuild::File(COPY_PROGRAM))) {
        return false;
    }
    return pru->run(PRUProgramBuild::File(PROGRAM));
}

bool BBBMatrix::waitForPWMPeriod() {
    volatile uint16_t* times = reinterpret_cast<volatile uint16_t*>(pru->dataRAM + PWM_PERIOD_BYTE);
    const auto deadline = std::chrono::steady_clock::now() + PWM_PERIOD_WAIT;
    while (times[0] == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint32_t period = times[0];
    printf("PERIOD: %X\n", period);
    printf("New PERIOD: %X\n", period);
    // Brightness counts in tenths of the period. The result goes to times[7] and each lower entry
    // gets half of the one above: a period of 4096 at brightness 5 puts 2048 in times[7], 1024 in
    // times[6] and 16 in times[0]. That last write replaces the published period, hence the copy
    // taken above.
    uint32_t value = period * brightness / 10;
    for (int i = 0; i < 8; i++) {
        printf("%d: %X\n", i, value);
        times[7 - i] = static_cast<uint16_t>(value);
        value /= 2;
    }
    return true;
}

// Releases whichever loaders are open, so it also serves a partly opened pair or a second call.
// controlBlock points into the main PRU's data RAM and is cleared so that Close does not write
// there after the release.
void BBBMatrix::stopPrus() {
    for (auto* loader : {&pru, &pruCopy}) {
        if (*loader) {
            (*loader)->stop();
            loader->reset();
        }
    }
    controlBlock = nullptr;
}

// Emptying the list makes a repeated call do nothing, as when Close follows a failed Init.
void BBBMatrix::restorePins() {
    for (const std::string& name : program.configuredPins) {
        PinCapabilities::getPinByName(name).configPin("default", false, "");
    }
    program.configuredPins.clear();
}

int BBBMatrix::Close() {
    LogDebug(Loggers::ChannelOut, "BBBMatrix::Close()\n");
    if (controlBlock) {
        controlBlock[CMD_COMMAND] = COMMAND_EXIT;
    }
    stopPrus();
    restorePins();
    return ChannelOutput::Close();
}

void BBBMatrix::PrepData(unsigned char* channelData) {
    // Sub-matrices are written into the channel data first, so the conversion below reads them.
    matrix->OverlaySubMatrices(channelData);
    if (program.times.statsEnabled) {
        if (statsFrame == 19) {
            statsFrame = 0;
            printStats();
        } else {
            statsFrame++;
        }
    }
    // The words are built up with OR, so bits of the previous frame have to go first.
    std::fill(frameData.begin(), frameData.end(), 0);
    const unsigned char* data = channelData + startChannel;
    uint32_t* frame = frameData.data();
    // planeStep leads to the same pixel in the next bit plane, rowStride to the next scan row.
    // With planeRowWords 128, 8 scan rows and a depth of 10, output by row gives steps of 128 and
    // 1280; otherwise a plane's rows lie together and the steps are 1024 and 128.
    const size_t planeStep = outputByRow ? planeRowWords : planeRowWords * panelScan;
    const size_t rowStride = outputByRow ? rowWords : planeRowWords;
    const int halfRows = panelHeight / 2;
    const int planes = static_cast<int>(program.bitOrder.size());
    // Where each output plane's six data bits lie in a pixel pair's spread bits.
    int shift[12];
    bool high[12];
    // Bit 8, for instance, lies in the high part at shift 12. The arrays hold 12 planes, so
    // bitOrder may have no more.
    for (int p = 0; p < planes; p++) {
        shift[p] = 6 * (program.bitOrder[p] % 6);
        high[p] = program.bitOrder[p] >= 6;
    }

    // The panels at one chain position of every output share their frame
    // words: their bits are gathered first and written once.
    for (int chain = 0; chain < longestChain && panelHeight > 1; chain++) {
        const auto& panels = chainPanels[chain];
        if (panels.empty()) {
            continue;
        }
        // Chain position 0 takes the last words of a row and the far end the first. In a chain of
        // two 32 by 16 panels at 8 scan rows, position 0 starts at word 128 and position 1 at word
        // 0.
        const size_t panelOffset = (size_t(longestChain - chain - 1) * panelWidth * panelHeight * 4 / panelScan) / 2;
        for (int y = 0; y < halfRows; y++) {
            const size_t base = panelOffset + size_t(scanRowOf[y]) * rowStride;
            for (int x = 0; x < panelWidth; x++) {
                uint32_t gathered[12][4] = {};
                const size_t upperPixel = size_t(y) * panelWidth + x;
                const size_t lowerPixel = size_t(y + halfRows) * panelWidth + x;
                for (const ChainPanel& panel : panels) {
                    const unsigned char* upper = data + panel.nodes[upperPixel];
                    const unsigned char* lower = data + panel.nodes[lowerPixel];
                    const unsigned char values[6] = {upper[panel.colour[0]], upper[panel.colour[1]],
                                                     upper[panel.colour[2]], lower[panel.colour[0]],
                                                     lower[panel.colour[1]], lower[panel.colour[2]]};
                    uint64_t low = 0;
                    uint64_t highBits = 0;
                    // Shifting by k interleaves the six values, so that each group of six bits
                    // then holds one bit plane of all six data lines, ready as an index into
                    // bankBits.
                    for (int k = 0; k < 6; k++) {
                        const SpreadBits& s = spread[values[k]];
                        low |= s.low << k;
                        highBits |= s.high << k;
                    }
                    const auto& bits = bankBits[panel.output];
                    for (int p = 0; p < planes; p++) {
                        // For bit 7 this takes highBits shifted by 6. If that bit is set in
                        // values[0] and values[4] alone, combo is 17.
                        const int combo = static_cast<int>(((high[p] ? highBits : low) >> shift[p]) & 63);
                        const auto& add = bits[combo];
                        gathered[p][0] |= add[0];
                        gathered[p][1] |= add[1];
                        gathered[p][2] |= add[2];
                        gathered[p][3] |= add[3];
                    }
                }
                uint32_t* w = frame + base + 4 * size_t(slotOf[size_t(y) * panelWidth + x]);
                for (int p = 0; p < planes; p++, w += planeStep) {
                    w[0] |= gathered[p][0];
                    w[1] |= gathered[p][1];
                    w[2] |= gathered[p][2];
                    w[3] |= gathered[p][3];
                }
            }
        }
    }
    // With three or more buffers the frame is copied here; with fewer, SendData copies it just
    // before handing it over. A single buffer is also the one the PRU was last given.
    if (bufferCount >= 3) {
        memcpy(frameBuffers[currentBuffer], frameData.data(), frameSize);
    }
}

int BBBMatrix::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "BBBMatrix::SendData(%p)\n", channelData);
    uint8_t* dst = frameBuffers[currentBuffer];
    if (bufferCount < 3) {
        memcpy(dst, frameData.data(), frameSize);
    }
    // The ring runs downwards: three buffers are used in the order 0, 2, 1, 0.
    currentBuffer = currentBuffer == 0 ? bufferCount - 1 : currentBuffer - 1;
    // The flush comes before the command, so that the frame has reached memory when the PRU is
    // told to read it.
    BBBPru::flushToPRU(dst, frameSize);
    // The distance from the first buffer turns the mapped pointer into a physical address.
    controlBlock[CMD_ADDRESS] = static_cast<uint32_t>(pru->ddrAddress + dataOffset + (dst - frameBuffers[0]));
    __sync_synchronize();  // the PRU must never see the command before the address
    controlBlock[CMD_COMMAND] = COMMAND_FRAME;
    return static_cast<int>(channelCount);
}

void BBBMatrix::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    callback(static_cast<int>(startChannel), static_cast<int>(startChannel + channelCount - 1));
}

void BBBMatrix::OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle, int testType,
                                const Json::Value& config) {
    // The pattern is drawn into the channel data, so PrepData converts it with the same gamma and
    // pin mapping as other data.
    panelMatrix->drawTestPattern(channelData + startChannel, cycleNum, testType, outputCount);
}

void BBBMatrix::printStats() {
    const std::string path = PRUProgramBuild::File(STATS_FILE);
    FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "we");
    if (!file) {
        return;
    }
    for (int i = 0; i < colorDepth; i++) {
        fprintf(file, "DV: %d    %8X   %8X\n", colorDepth - i, program.times.brightness[i], program.times.delay[i]);
    }
    uint64_t sum = 0;
    int lines = 0;
    volatile const uint32_t* stats = controlBlock + CMD_STATS;
    for (int r = 0; r < panelScan; r++) {
        // Three words per row and bit, with bits numbered from colorDepth down: 8 scan rows at
        // depth 8 read 64 entries, 192 words from word 7 on. Only the first word of each enters
        // the average.
        for (int n = colorDepth; n >= 1; n--, stats += 3, lines++) {
            fprintf(file, "r%2d  b%2d:   %8X   %8X   %8X\n", r, n, stats[0], stats[1], stats[2]);
            sum += stats[0];
        }
    }
    fprintf(file, "Average Per Row/Bit:   %8X\n", lines ? static_cast<unsigned>(sum / lines) : 0u);
    fclose(file);
}

void BBBMatrix::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "BBBMatrix::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    Width          : %d\n", width);
    LogDebug(Loggers::ChannelOut, "    Height         : %d\n", height);
    LogDebug(Loggers::ChannelOut, "    Rows           : %d\n", rows);
    LogDebug(Loggers::ChannelOut, "    Row Size       : %d\n", rowSize);
    LogDebug(Loggers::ChannelOut, "    Color Depth    : %d\n", colorDepth);
    LogDebug(Loggers::ChannelOut, "    Outputs        : %d\n", outputCount);
    LogDebug(Loggers::ChannelOut, "    Longest Chain  : %d\n", longestChain);
    LogDebug(Loggers::ChannelOut, "    Inverted Data  : %d\n", invertedData);
    ChannelOutput::DumpConfig();
}

// C linkage keeps the function's name unmangled, so it can be looked up by name in the loaded
// library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<BBBMatrix>("BBBMatrix");
}
