/*
 * Turns a panel layout and a JSON pin configuration into what a PRU program build needs: a header
 * of pin macros, a list of -D arguments and the light and pause times of each bit plane.
 * CheckMatrixPinConfig tests the configuration without setting up a pin, while
 * GenerateMatrixProgram indexes arrays by the banks and lines it finds there, so it relies on
 * those checks holding. Generation also configures the pins as it writes their macros, and records
 * them in the returned program. Plane times start from a timing table, may be replaced by a
 * dimming file, and only then become arguments.
 */
#include "channeloutput/BBBMatrixProgram.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

using TimingTable = uint32_t[8][16];

// Used for timing 2. In all three tables the row is the output count less one and the column the
// longest chain less one, for panels 32 pixels wide; CalcPlaneTimes scales the entry to other
// sizes.
const TimingTable PS_TIMINGS = {
    {0x440, 0x820, 0xc30, 0x1000, 0x1400, 0x17f1, 0x1c00, 0x2000, 0x2400, 0x2800, 0x2c00, 0x3000, 0x3400, 0x3800,
     0x3c00, 0x4000},
    {0x940, 0x12c0, 0x1c80, 0x25c0, 0x2f40, 0x3900, 0x4240, 0x4c00, 0x5540, 0x5ec0, 0x6850, 0x71c0, 0x7b40, 0x84c0,
     0x8e80, 0x97ce},
    {0xb70, 0x1700, 0x2280, 0x2e00, 0x3a00, 0x4500, 0x5080, 0x5c00, 0x6780, 0x7320, 0x7e80, 0x8a00, 0x9580, 0xa100,
     0xac80, 0xb7f0},
    {0xb80, 0x1700, 0x2280, 0x2e00, 0x3a00, 0x4500, 0x5080, 0x5c00, 0x6780, 0x7320, 0x7e80, 0x8a00, 0x9580, 0xa100,
     0xac80, 0xb800},
    {0xb90, 0x1700, 0x2280, 0x2e00, 0x3a00, 0x4500, 0x5080, 0x5c00, 0x6780, 0x7320, 0x7e80, 0x8a00, 0x9580, 0xa100,
     0xac80, 0xb800},
    {0xb90, 0x1700, 0x2280, 0x2e00, 0x3a00, 0x4500, 0x5080, 0x5c00, 0x6780, 0x7320, 0x7e80, 0x8a00, 0x9580, 0xa100,
     0xac80, 0xb800},
    {0xc88, 0x1906, 0x2588, 0x340d, 0x3e8d, 0x4b10, 0x5790, 0x6410, 0x7090, 0x7d10, 0x8990, 0x9610, 0xa291, 0xaf0d,
     0xbb90, 0xc80d},
    {0xc88, 0x1906, 0x2588, 0x340d, 0x3e8d, 0x4b10, 0x5790, 0x6410, 0x7090, 0x7d10, 0x8990, 0x9610, 0xa291, 0xaf0d,
     0xbb90, 0xc80d},
};

// The row macros hold rows that recur in the two tables below; where rows differ only in their
// one-panel entry, that entry is the parameter.
#define ROW_A69(first)                                                                                           \
    {first, 0x14ea, 0x1f6f, 0x29ed, 0x346e, 0x3eee, 0x496c, 0x53eb, 0x5e6b, 0x68ed, 0x7374, 0x7df0, 0x887b, 0x92f4, \
     0x9d75, 0xa7fb}
#define ROW_C88(first)                                                                                           \
    {first, 0x1906, 0x2588, 0x340d, 0x3e8d, 0x4b10, 0x5790, 0x6410, 0x7090, 0x7d10, 0x8990, 0x9610, 0xa291, 0xaf0d, \
     0xbb90, 0xc80d}
#define ROW_864                                                                                                  \
    {0x864, 0x10ed, 0x196c, 0x21ea, 0x2a6c, 0x32e9, 0x3b6a, 0x43ec, 0x4c6a, 0x54ea, 0x5d6b, 0x65eb, 0x6e6d, 0x76ed, \
     0x7f6e, 0x87ee}

const TimingTable V2_TIMINGS = {
    {0x347, 0x64f, 0x95f, 0xc70, 0xf80, 0x129e, 0x15b3, 0x18cb, 0x1be4, 0x1efb, 0x2211, 0x252c, 0x2786, 0x2a88,
     0x2d85, 0x3088},
    ROW_864,
    ROW_864,
    ROW_A69(0xa69),
    ROW_A69(0xa6a),
    ROW_C88(0xc88),
    ROW_C88(0xc88),
    ROW_C88(0xc88),
};

// Used for every timing value other than 1 and 2, including the default 0. The eight-output row is
// written out because its first three entries differ from ROW_C88, not just the first.
const TimingTable V1_TIMINGS = {
    ROW_A69(0xa65), ROW_A69(0xa69), ROW_A69(0xa6a), ROW_C88(0xc88),
    ROW_C88(0xc88), ROW_C88(0xc88), ROW_C88(0xc88), {0xc90, 0x190d, 0x2590, 0x340d, 0x3e8d, 0x4b10, 0x5790, 0x6410,
                                                     0x7090, 0x7d10, 0x8990, 0x9610, 0xa291, 0xaf0d, 0xbb90, 0xc80d},
};

#undef ROW_A69
#undef ROW_C88
#undef ROW_864

const char* const CONTROL_LINES[] = {"latch", "oe", "clock", "sel0", "sel1", "sel2", "sel3", "sel4"};
const char COLOURS[3] = {'r', 'g', 'b'};
// Has to exceed 31, the highest GPIO line, because dataPin keeps the minimum line seen per bank
// and a bank still holding this value carries no data.
constexpr int BANK_UNUSED = 99;
// A PWM number above this is a PWM output of its own rather than a header
// pin's module; only such an output-enable pin is driven by PWM.
constexpr int PWM_OUTPUT_ENABLE_MIN = 99;
constexpr int PWM_OUTPUT_ENABLE_PERIOD = 76500;

// Four address lines select at most 16 scan rows, so the fifth is needed for 32. The check and the
// generator both ask here, so a sel4 entry is ignored by both at other scans.
bool UsesSel4(int panelScan) { return panelScan == 32; }

// `output` counts from 0 and `half` from 1, so output 0, 'g', 2 reads outputs[0].pins.g2. A
// missing entry gives an empty name.
std::string PinName(const Json::Value& pinConfig, int output, char colour, int half) {
    const std::string key = std::string(1, colour) + std::to_string(half);
    return jsonString(pinConfig["outputs"][output]["pins"], key.c_str(), "");
}

// Whether `name` is a pin of this board on GPIO bank 0-3, line 0-31.
bool CheckPin(const std::string& what, const std::string& name, std::string& error) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(name);
    if (!pin.ptr()) {
        error = what + " pin \"" + name + "\" is not a pin of this board";
        return false;
    }
    // The limits match later uses: the bank indexes the four-entry bankUse array and the line is a
    // shift count into a 32-bit mask.
    if (pin.mappedGPIOIdx() < 0 || pin.mappedGPIOIdx() > 3 || pin.mappedGPIO() < 0 || pin.mappedGPIO() > 31) {
        error = what + " pin \"" + name + "\" is not on GPIO banks 0-3";
        return false;
    }
    return true;
}

// Collects the header's macros in `text` while configuring each pin and noting it in the program.
// It keeps references to both constructor arguments, so they must outlive it, and program.pru must
// be set before a control line is written.
class HeaderWriter {
public:
    HeaderWriter(const Json::Value& pinConfig, MatrixProgram& program) : pinConfig(pinConfig), program(program) {}

    // Writes one control line; true when it is the output enable driven by PWM.
    bool controlPin(const std::string& name, int& controlsBank) {
        // A control that is absent or has type "none" writes no macro and leaves controlsBank as
        // it was.
        const Json::Value& control = pinConfig["controls"][name];
        const std::string type = control.isObject() ? jsonString(control, "type", "none") : "none";
        if (type == "none") {
            return false;
        }
        const std::string pinName = jsonString(control, "pin", "");
        const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
        // Tested before the type, so any type but "none" takes this path when the pin has such a
        // PWM output. The pin is neither passed to configPin nor added to configuredPins, and
        // controlsBank stays unchanged.
        if (name == "oe" && pin.pwm >= PWM_OUTPUT_ENABLE_MIN) {
            text << "#define oe_pwm_address " << pin.getPWMRegisterAddress() << "\n";
            text << "#define oe_pwm_output " << int(pin.subPwm) << "\n";
            pin.setupPWM(PWM_OUTPUT_ENABLE_PERIOD);
            pin.setPWMValue(0);
            return true;
        }
        if (type == "pruout") {
            pin.configPin("pru" + std::to_string(program.pru) + "out", true, "");
            const auto* header = dynamic_cast<const BBBPinCapabilities*>(pin.ptr());
            // A header pin has a separate output bit for each PRU, so the macro is right only for
            // the PRU chosen in program.pru.
            const int bit = header ? (program.pru == 0 ? header->pru0Pin : header->pru1Pin) : -1;
            text << "#define pru_" << name << " " << bit << "\n";
        } else {
            pin.configPin(type, true, "");
            text << "#define gpio_" << name << " " << pin.mappedGPIO() << "\n";
            // Each GPIO control overwrites the bank, so after all the calls it is that of the last
            // one written. The configured "gpio" value survives only if no control is a plain
            // GPIO.
            controlsBank = pin.mappedGPIOIdx();
        }
        program.configuredPins.push_back(pinName);
        return false;
    }

    void dataPin(int output, int colour, int half, int* bankUse) {
        const std::string pinName = PinName(pinConfig, output, COLOURS[colour], half);
        const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
        pin.configPin("gpio", true, "");
        program.configuredPins.push_back(pinName);
        const int bank = pin.mappedGPIOIdx();
        const int line = pin.mappedGPIO();
        bankUse[bank] = std::min(bankUse[bank], line);
        const std::string stem = std::string(1, COLOURS[colour]) + std::to_string(output + 1) + std::to_string(half);
        text << "#define " << stem << "_gpio " << bank << "\n";
        text << "#define " << stem << "_pin  " << line << "\n";
        program.pins[output][half - 1][colour] = {static_cast<uint8_t>(bank), 1u << line};
    }

    void dataPins(int output, int* bankUse) {
        for (int half = 1; half <= 2; half++) {
            for (int colour = 0; colour < 3; colour++) {
                dataPin(output, colour, half, bankUse);
            }
            text << "\n";
        }
    }

    std::ostringstream text;

private:
    const Json::Value& pinConfig;
    MatrixProgram& program;
};

} // namespace

// Counts outside the table use its nearest edge, so a chain of 20 reads the 16-panel column.
// Timing 1 with 8 outputs and a chain of 4 gives 0x340d.
uint32_t MatrixTimingCell(int timing, int outputCount, int longestChain) {
    const TimingTable& table = timing == 2 ? PS_TIMINGS : timing == 1 ? V2_TIMINGS : V1_TIMINGS;
    return table[std::clamp(outputCount, 1, 8) - 1][std::clamp(longestChain, 1, 16) - 1];
}

// Gives each plane its lit time, halving from index 0, the most significant bit, and one pause
// shared by all planes. Brightness is in tenths and must not exceed 10, or the unsigned on - h
// wraps around.
PlaneTimes CalcPlaneTimes(int timing, const MatrixGeometry& g) {
    LogDebug(Loggers::ChannelOut,
             "Calc Brightness:   maxPanel:  %d    maxOutput: %d     Brightness: %d    rpo: %d    ph:  %d    pw:  %d\n",
             g.longestChain, g.outputCount, g.brightness, g.panelScan, g.panelHeight, g.panelWidth);
    const uint32_t cell = MatrixTimingCell(timing, g.outputCount, g.longestChain);
    // Scales the 32-wide entry by width, then by the scan rows' share of a half panel. A 32x16
    // panel at scan 8 keeps the entry; a 32x32 one at scan 8 doubles it, as each scan row then
    // covers two rows of a half.
    const uint32_t f = ((cell * uint32_t(g.panelWidth)) >> 5) * uint32_t(g.panelHeight) / (2u * uint32_t(g.panelScan));
    const uint32_t floor = g.colorDepth <= 8 ? 0x4500 : g.colorDepth == 9 ? 0x6800 : g.colorDepth == 10 ? 0x8000 : 0x9000;
    const uint32_t on = std::max(f, floor);
    uint32_t h = on * uint32_t(g.brightness) / 10u;
    // When the floor stretched the period, the pause only fills up to the unstretched time f, if
    // the light time is shorter than that. With f = 13325 and a floor of 17664, brightness 5
    // lights for 8832 and pauses 4493, while brightness 10 lights for 17664 and pauses 0.
    const uint32_t delay = on > f && f > h ? f - h : on - h;
    PlaneTimes times;
    // At least eight entries are filled even at a lower colour depth, which also keeps planes - 2
    // a valid index below.
    const int planes = std::max(g.colorDepth, 8);
    for (int i = 0; i < planes; i++) {
        LogDebug(Loggers::ChannelOut, "Brightness %d:  %X\n", i, h);
        times.brightness[i] = h;
        times.delay[i] = delay;
        h >>= 1;
    }
    // The shortest planes would not light at all.
    if (times.brightness[planes - 1] <= 19) {
        times.brightness[planes - 1] = 20;
    }
    if (times.brightness[planes - 2] < times.brightness[planes - 1]) {
        times.brightness[planes - 2] += 5;
    }
    return times;
}

// Overrides computed times with those of an optional file; without it they stand. The first
// accepted line is the statistics flag, and the next nine hold a light time and a pause in hex for
// planes 0 to 8, the most significant first.
void ApplyDimmingFile(const std::string& path, PlaneTimes& times) {
    std::ifstream in(path);
    if (!in) {
        return;
    }
    int accepted = 0;
    std::string line;
    while (accepted < 10 && std::getline(in, line)) {
        // The length counts the newline, so blank lines are skipped without using up a plane. A
        // lone character is accepted if a newline follows it, but not as an unterminated last
        // line.
        const size_t length = line.size() + (in.eof() ? 0 : 1);
        if (length < 2) {
            continue;
        }
        LogDebug(Loggers::ChannelOut, "Line %d: %s\n", accepted, line.c_str());
        if (accepted == 0) {
            times.statsEnabled = atoi(line.c_str()) != 0;
        } else {
            unsigned on = 0;
            unsigned delay = 0;
            // A line that does not parse keeps its plane's computed times but is still counted, so
            // the lines after it stay matched to their planes.
            if (sscanf(line.c_str(), "%X %X", &on, &delay) == 2) {
                times.brightness[accepted - 1] = on;
                times.delay[accepted - 1] = delay;
            }
        }
        accepted++;
    }
}

// Numbers the arguments by place in the output order, counting down from colorDepth, while the
// times are looked up by significance. At depth 8, bit 7 uses index 0 wherever it comes in the
// order; if it comes first, its time becomes BRIGHTNESS8. Each bit must lie between 0 and
// colorDepth - 1.
std::vector<std::string> PlaneTimeArguments(const PlaneTimes& times, const std::vector<int>& bitOrder,
                                            int colorDepth) {
    std::vector<std::string> args;
    int n = colorDepth;
    for (int bit : bitOrder) {
        const int index = colorDepth - bit - 1;
        args.push_back("-DBRIGHTNESS" + std::to_string(n) + "=" + std::to_string(times.brightness[index]));
        args.push_back("-DDELAY" + std::to_string(n) + "=" + std::to_string(times.delay[index]));
        n--;
    }
    return args;
}

// Pixels clocked out per scan row. A half panel normally has as many rows as the scan; with two or
// four times as many, each scan row carries that many rows. Two 32x32 panels at scan 8 give 2 * 32
// * 2 = 128.
int MatrixRowLength(int longestChain, int panelWidth, int panelHeight, int panelScan) {
    int length = longestChain * panelWidth;
    if (panelHeight == 4 * panelScan) {
        length *= 2;
    } else if (panelHeight == 8 * panelScan) {
        length *= 4;
    }
    return length;
}

// Stops at the first problem and describes it in `error`, which is left untouched on success. Only
// outputs in use that the configuration also lists are examined, so an unused output may be
// incomplete.
bool CheckMatrixPinConfig(const Json::Value& pinConfig, int outputCount, const std::array<bool, 8>& outputUsed,
                          int panelScan, std::string& error) {
    const int pru = jsonInt(pinConfig, "pru", 0);
    if (pru != 0 && pru != 1) {
        error = "\"pru\" is " + std::to_string(pru) + "; it must be 0 or 1";
        return false;
    }
    const Json::Value& outputs = pinConfig["outputs"];
    if (!outputs.isArray() || outputs.empty()) {
        error = "it lists no \"outputs\"";
        return false;
    }
    const Json::Value& controls = pinConfig["controls"];
    if (!controls.isObject()) {
        error = "it has no \"controls\"";
        return false;
    }
    const int bank = jsonInt(controls, "gpio", 0);
    // GenerateMatrixProgram uses this value to index its per-bank array when no GPIO control
    // replaces it.
    if (bank < 0 || bank > 3) {
        error = "its controls start on GPIO bank " + std::to_string(bank) + "; banks run from 0 to 3";
        return false;
    }
    for (const char* name : CONTROL_LINES) {
        if (std::string(name) == "sel4" && !UsesSel4(panelScan)) {
            continue;
        }
        const Json::Value& control = controls[name];
        if (control.isObject() && jsonString(control, "type", "none") != "none") {
            const PinCapabilities& pin = PinCapabilities::getPinByName(jsonString(control, "pin", ""));
            // A PWM-driven output enable is addressed through its PWM registers, so it needs no
            // GPIO bank or line.
            const bool pwmOutputEnable = std::string(name) == "oe" && pin.pwm >= PWM_OUTPUT_ENABLE_MIN;
            if (!pwmOutputEnable && !CheckPin(std::string("the ") + name, jsonString(control, "pin", ""), error)) {
                return false;
            }
        }
    }
    const int outputsUsed = std::min<int>(outputCount, outputs.size());
    for (int o = 0; o < outputsUsed; o++) {
        if (!outputUsed[o]) {
            continue;
        }
        if (!outputs[o].isObject() || !outputs[o]["pins"].isObject()) {
            error = "output " + std::to_string(o + 1) + " has no \"pins\"";
            return false;
        }
        for (int half = 1; half <= 2; half++) {
            for (char colour : COLOURS) {
                const std::string what = "output " + std::to_string(o + 1) + "'s " + colour + std::to_string(half);
                if (!CheckPin(what, PinName(pinConfig, o, colour, half), error)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Takes the spec by value because it lowers the output count to what the configuration lists.
// Configures the pins as a side effect, so calling it is more than building text.
MatrixProgram GenerateMatrixProgram(const Json::Value& pinConfig, MatrixProgramSpec spec,
                                    const std::string& dimmingFile) {
    MatrixProgram program;
    MatrixGeometry& g = spec.geometry;
    program.timing = jsonInt(pinConfig, "timing", 0);
    program.pru = jsonInt(pinConfig, "pru", 0);
    program.singlePRU = jsonBool(pinConfig, "singlePRU", false);
    // KiB, and negative values are kept negative: the caller checks the range.
    program.dataOffset = int64_t(jsonInt(pinConfig, "dataOffset", 0)) * 1024;
    int controlsBank = jsonInt(pinConfig["controls"], "gpio", 0);

    HeaderWriter header(pinConfig, program);
    std::vector<std::string>& args = program.arguments;
    header.controlPin("latch", controlsBank);
    header.text << "\n";
    program.pwm = header.controlPin("oe", controlsBank);
    header.text << "\n";
    header.controlPin("clock", controlsBank);
    header.text << "\n";
    for (const char* sel : {"sel0", "sel1", "sel2", "sel3"}) {
        header.controlPin(sel, controlsBank);
    }
    if (UsesSel4(g.panelScan)) {
        header.controlPin("sel4", controlsBank);
        args.push_back("-DE_SCAN_LINE");
    }
    header.text << "\n";
    header.text << "#define CONTROLS_GPIO_BASE GPIO" << controlsBank << "\n";
    header.text << "#define gpio_controls_led_mask gpio" << controlsBank << "_led_mask\n";
    header.text << "\n";

    // Must come before the output loop, the OUTPUTS argument and the plane times, which all use
    // the reduced count.
    g.outputCount = std::min<int>(g.outputCount, pinConfig["outputs"].size());
    program.outputCount = g.outputCount;
    int bankUse[4] = {BANK_UNUSED, BANK_UNUSED, BANK_UNUSED, BANK_UNUSED};
    for (int o = 0; o < MATRIX_MAX_OUTPUTS; o++) {
        if (spec.outputUsed[o] && o < g.outputCount) {
            header.dataPins(o, bankUse);
        } else {
            // The numbering covers all the outputs up to the maximum, so an unused one in the
            // middle of the range is marked too and still counts in OUTPUTS.
            header.text << "#define NO_OUTPUT_" << (o + 1) << "\n\n";
        }
    }
    header.text << "\n";
    // Every bank gets its macro, with an empty body where no data pin uses it. The bank shared
    // with the controls gets the FORCE_CLEAR form; this needs the final controlsBank, hence after
    // all the control lines.
    for (int k = 0; k < 4; k++) {
        header.text << "#define OUTPUT_GPIO_" << k << "(a, b, c, d)";
        if (bankUse[k] != BANK_UNUSED) {
            header.text << (k == controlsBank ? " OUTPUT_GPIO_FORCE_CLEAR a, b, c, d" : " OUTPUT_GPIO a, b, c, d");
        }
        header.text << "\n";
    }
    header.text << "\n";
    if (bankUse[controlsBank] == BANK_UNUSED) {
        header.text << "#define NO_CONTROLS_WITH_DATA\n";
    }
    header.text << "\n";
    program.header = header.text.str();

    if (program.singlePRU) {
        args.push_back("-DSINGLEPRU");
    }
    // Defined both by name and by value: PRU 1 gives RUNNING_ON_PRU1 and RUNNING_ON_PRU=1.
    args.push_back("-DRUNNING_ON_PRU" + std::to_string(program.pru));
    args.push_back("-DRUNNING_ON_PRU=" + std::to_string(program.pru));
    args.push_back("-DOUTPUTS=" + std::to_string(g.outputCount));
    args.push_back("-DROWS=" + std::to_string(g.panelScan));
    args.push_back("-DBITS=" + std::to_string(g.colorDepth));
    args.push_back("-DROW_LEN=" + std::to_string(MatrixRowLength(g.longestChain, g.panelWidth, g.panelHeight,
                                                                  g.panelScan)));
    if (program.pwm) {
        args.push_back("-DUSING_PWM");
    }
    if (spec.rowAddressType == 2) {
        args.push_back("-DADDRESSING_AB=1");
    }
    program.times = CalcPlaneTimes(program.timing, g);
    // Has to run between the calculation, which it overrides, and the arguments below, which copy
    // the times and the statistics flag as text.
    ApplyDimmingFile(dimmingFile, program.times);
    program.bitOrder = PanelBitOrder(g.colorDepth, spec.outputByRow);
    for (const std::string& arg : PlaneTimeArguments(program.times, program.bitOrder, g.colorDepth)) {
        args.push_back(arg);
    }
    if (program.times.statsEnabled) {
        args.push_back("-DENABLESTATS=1");
    }
    if (spec.outputByRow) {
        args.push_back("-DOUTPUTBYROW");
        if (spec.outputBlankRow) {
            args.push_back("-DOUTPUTBLANKROW");
        }
    } else {
        args.push_back("-DOUTPUTBYDEPTH");
    }
    return program;
}
