#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "channeloutput/PanelConfig.h"

// The PRU program of the BBBMatrix output is assembled for each
// configuration: these are the pin header and the arguments its build script
// gets, and the on-time of every bit plane.

// Up to 8 outputs (panel chains) of up to 16 panels each.
constexpr int MATRIX_MAX_OUTPUTS = 8;
constexpr int MATRIX_MAX_CHAIN = 16;

// The base on-time for `outputCount` outputs (1-8) and a chain of
// `longestChain` panels (1-16) of the timing table that the pin
// configuration's "timing" names: 2, 1 or any other value.
uint32_t MatrixTimingCell(int timing, int outputCount, int longestChain);

// The size of what the PRU drives.
struct MatrixGeometry {
    int outputCount = 1;
    int longestChain = 1;
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;
    int colorDepth = 8;
    int brightness = 10;
};

// How long each bit plane is lit (entry 0 the most significant of the
// depth's planes) and the delay after it.
struct PlaneTimes {
    std::array<uint32_t, 12> brightness{};
    std::array<uint32_t, 12> delay{};
    bool statsEnabled = false;
};
PlaneTimes CalcPlaneTimes(int timing, const MatrixGeometry& geometry);
// Overrides from a dimming file: a first line whose number, when not 0,
// turns the PRU's statistics on, then up to 9 lines "<on-time> <delay>" in
// hexadecimal for planes 0, 1, ... Lines of fewer than 2 characters do not
// count. A missing file changes nothing.
void ApplyDimmingFile(const std::string& path, PlaneTimes& times);
// -DBRIGHTNESS<n>=... and -DDELAY<n>=... for the planes in `bitOrder`.
std::vector<std::string> PlaneTimeArguments(const PlaneTimes& times, const std::vector<int>& bitOrder,
                                            int colorDepth);
// Column clocks of one scan row: the chain's width, times the rows a scan
// row drives.
int MatrixRowLength(int longestChain, int panelWidth, int panelHeight, int panelScan);

// One data pin's GPIO bank (0-3) and bit mask within that bank.
struct MatrixDataPin {
    uint8_t bank = 0;
    uint32_t mask = 0;
};
// The red, green and blue pins of each output's upper (0) and lower (1) row.
using MatrixPinMasks = std::array<std::array<std::array<MatrixDataPin, 3>, 2>, MATRIX_MAX_OUTPUTS>;

// Checks a pin configuration before anything is switched: it must name the
// PRU (0 or 1), list its outputs, start its controls on a GPIO bank 0-3,
// and every control and data pin the configuration uses must be a pin of
// this board on bank 0-3. False with `error` saying what is wrong.
bool CheckMatrixPinConfig(const Json::Value& pinConfig, int outputCount, const std::array<bool, 8>& outputUsed,
                          int panelScan, std::string& error);

// What the build needs and gives.
struct MatrixProgramSpec {
    MatrixGeometry geometry;          // outputCount is capped by the pin configuration's outputs
    std::array<bool, 8> outputUsed{};  // outputs with at least one panel
    int rowAddressType = 0;
    bool outputByRow = false;
    bool outputBlankRow = false;
};
struct MatrixProgram {
    std::string header;
    std::vector<std::string> arguments;
    MatrixPinMasks pins{};
    std::vector<std::string> configuredPins;  // switched to their modes; "default" undoes them
    PlaneTimes times;
    std::vector<int> bitOrder;
    int outputCount = 1;
    int timing = 0;
    int pru = 0;
    bool singlePRU = false;
    int64_t dataOffset = 0;  // bytes
    bool pwm = false;        // output enable by PWM
};
// Switches the configuration's pins to their modes and writes the header
// and arguments. `pinConfig` must have passed CheckMatrixPinConfig;
// `dimmingFile` may be missing.
MatrixProgram GenerateMatrixProgram(const Json::Value& pinConfig, MatrixProgramSpec spec,
                                    const std::string& dimmingFile);
