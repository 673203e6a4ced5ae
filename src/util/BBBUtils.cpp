/*
 * Describes the header pins of BeagleBone family boards and switches them between GPIO, PRU, UART,
 * I2C and PWM use. The board type, read from the device tree, decides whether BBBPinProvider::Init
 * fills its pins; a lookup that finds nothing yields the null pin. Pins are listed by GPIO bank; a
 * process-wide map, built once from the chip labels, turns the bank into a gpiod chip index and
 * later back into the bank and bit the PRU programs use. An output must be opened by setupPWM
 * before setPWMValue can write to it.
 */
#include "util/BBBUtils.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/warnings.h"

namespace {

// The board vendor's name as its device-tree models write it.
const std::string VENDOR_DOMAIN = "BeagleBoard.org";

// GPIO controller label -> bank.
const std::pair<const char*, int> BANK_PATTERNS[] = {
    {"tps65219-gpio", 0},
    {"4201000.gpio", 1},
    {"600000.gpio", 2},
    {"601000.gpio", 3},
};

// The same three modules twice, as the text in the driver's folder names and as register
// addresses. Both arrays are indexed by a pin's pwm number (0-2) and must keep the same order.
const char* const PWM_MODULES[] = {"48300200", "48302200", "48304200"};
const uint32_t PWM_REGISTERS[] = {0x48300200, 0x48302200, 0x48304200};

// Matches by substring, so text around the controller name does no harm. Returns -1 for a chip
// that is none of the four banks.
int BankOfLabel(const std::string& label) {
    for (const auto& [pattern, bank] : BANK_PATTERNS) {
        if (label.find(pattern) != std::string::npos) {
            return bank;
        }
    }
    return -1;
}

std::string ReadModel() {
    std::ifstream in(SystemPath("/proc/device-tree/model"), std::ios::binary);
    if (!in) {
        return "";
    }
    // One line of at most 255 characters; the device tree ends it with a NUL.
    char buffer[256] = {};
    // One byte less than the buffer is read, so the zero fill always leaves a terminator for the
    // string constructor.
    in.read(buffer, sizeof(buffer) - 1);
    std::string model(buffer);
    size_t newline = model.find('\n');
    return newline == std::string::npos ? model : model.substr(0, newline + 1);
}

std::array<int, 4> ReadGPIOMap() {
    std::vector<std::string> labels;
    for (const GPIOChipInfo& chip : GPIOBackend::current().chips()) {
        labels.push_back(chip.label);
    }
    return BuildBBBGPIOMap(labels, ReadSysfsGPIOLabels(SystemPath("/sys/class/gpio")));
}

// The number sits in the stdio buffer until fclose flushes it, so the result of fclose tells
// whether the kernel took the value.
bool WriteSysfs(const std::string& path, int value) {
    FILE* file = fopen(path.c_str(), "we");
    if (!file) {
        WarningHolder::AddWarning("Could not write " + path + " to set up PWM (" + strerror(errno) +
                                  "); is the PWM overlay loaded?");
        return false;
    }
    fprintf(file, "%d", value);
    return fclose(file) == 0;
}

// One row of the pin table. A PRU bit or I2C bus of -1 and an empty UART name mean that the pin
// has no such function.
struct HeaderPin {
    const char* name;
    int bank;
    int line;
    int pru0;
    int pru1;
    const char* uart;
    int i2cBus;
};

// The PocketBeagle header pins, in lookup order.
const HeaderPin HEADER_PINS[] = {
    {"P1-02", 3, 10, -1, 0, "", -1},          {"P1-04", 3, 12, -1, 2, "", -1},
    {"P1-06", 3, 13, -1, -1, "ttyS1-rx", -1}, {"P1-08", 3, 14, -1, -1, "ttyS1-tx", -1},
    {"P1-10", 3, 7, -1, -1, "ttyS6-rx", -1},  {"P1-12", 3, 8, -1, -1, "ttyS6-tx", -1},
    {"P1-13", 2, 36, -1, -1, "", -1},         {"P1-19", 3, 1, 0, -1, "", -1},
    {"P1-20", 2, 50, 13, 5, "ttyS4-tx", -1},  {"P1-21", 3, 6, 16, -1, "", -1},
    {"P1-23", 3, 5, 4, -1, "", -1},           {"P1-25", 3, 4, 3, -1, "", -1},
    {"P1-26", 2, 44, -1, -1, "ttyS4-tx", 2},  {"P1-27", 3, 3, 2, -1, "", -1},
    {"P1-28", 2, 43, 19, -1, "ttyS4-rx", 2},  {"P1-29", 2, 62, 7, 17, "", -1},
    {"P1-30", 3, 21, -1, -1, "ttyS0-tx", -1}, {"P1-31", 2, 59, 4, 17, "", -1},
    {"P1-32", 3, 20, -1, -1, "ttyS4-rx", -1}, {"P1-33", 2, 56, 1, 10, "", -1},
    {"P1-33b", 3, 29, -1, -1, "", -1},        {"P1-34", 3, 2, 1, -1, "", -1},
    {"P1-35", 2, 88, -1, 1, "", -1},          {"P1-36", 2, 55, 0, 9, "", -1},
    {"P1-36b", 3, 28, -1, -1, "", -1},        {"P2-01", 3, 11, -1, -1, "", -1},
    {"P2-02", 2, 45, 8, 0, "ttyS2-rx", -1},   {"P2-03", 3, 9, -1, -1, "", -1},
    {"P2-04", 2, 46, 9, 1, "ttyS2-tx", -1},   {"P2-05", 3, 24, -1, -1, "ttyS5-rx", -1},
    {"P2-06", 2, 47, 10, 2, "ttyS3-rx", -1},  {"P2-07", 3, 25, -1, -1, "ttyS5-tx", -1},
    {"P2-08", 2, 48, 11, 3, "", -1},          {"P2-09", 3, 22, -1, -1, "ttyS2-rx", -1},
    {"P2-10", 2, 91, -1, 4, "", -1},          {"P2-11", 3, 23, -1, -1, "ttyS3-tx", -1},
    {"P2-17", 2, 64, 19, 19, "", -1},         {"P2-18", 2, 53, 17, 16, "ttyS6-rx", -1},
    {"P2-19", 3, 0, -1, 16, "", -1},          {"P2-20", 2, 49, 12, 4, "ttyS4-rx", -1},
    {"P2-22", 2, 63, 18, 18, "", -1},         {"P2-24", 2, 51, 14, 6, "ttyS5-rx", -1},
    {"P2-25", 3, 19, -1, -1, "", -1},         {"P2-27", 3, 18, -1, -1, "", -1},
    {"P2-28", 2, 61, 6, 15, "", -1},          {"P2-29", 2, 40, 16, -1, "", -1},
    {"P2-29b", 3, 17, -1, -1, "", -1},        {"P2-30", 2, 58, 3, 12, "", -1},
    {"P2-31", 3, 15, -1, 3, "", -1},          {"P2-32", 2, 57, 2, 11, "", -1},
    {"P2-33", 2, 52, 15, 7, "ttyS5-tx", -1},  {"P2-34", 2, 60, 5, 14, "", -1},
    {"P2-35", 2, 54, 16, 8, "", -1},          {"P2-36", 3, 16, -1, -1, "", -1},
};

// Gives the lookups a reference in every case: without a match it is the shared null pin, whose
// ptr() is nullptr.
template <class Match>
const PinCapabilities& FindBBBPin(const std::deque<BBBPinCapabilities>& pins, Match match) {
    const PinCapabilities* pin = FindPin(pins, match);
    return pin ? *pin : NullBBBPinCapabilities::instance();
}

} // namespace

int BeagleBoneTypeFromModel(const std::string& model) {
    // Drops a ten-character prefix: "TI AM335x PocketBeagle" becomes "PocketBeagle". The size test
    // is needed because substr throws when the text is shorter than 10. Models with another prefix
    // are compared by their full text.
    std::string board = model.size() >= 10 ? model.substr(10) : "";
    if (model == "SanCloud BeagleBone Enhanced") {
        return SanCloudBeagleBoneEnhanced;
    }
    if (board == "PocketBeagle" || model == VENDOR_DOMAIN + " PocketBeagle2") {
        return PocketBeagle;
    }
    if (model == VENDOR_DOMAIN + " BeaglePlay") {
        return BeaglePlay;
    }
    if (board == "BeagleBone Black Wireless") {
        return BeagleBoneBlackWireless;
    }
    if (board == "BeagleBone Green Wireless") {
        return BeagleBoneGreenWireless;
    }
    if (board == "BeagleBone Green") {
        return BeagleBoneGreen;
    }
    // Models without an own type end here too, such as "TI AM335x BeagleBone Black".
    return BeagleBoneOther;
}

int getBeagleBoneType() {
    static const int type = BeagleBoneTypeFromModel(ReadModel());
    return type;
}

// Collects the labels that name a bank, then looks up each of the first four chips among them.
// Chips labelled "600000.gpio", "601000.gpio", "4201000.gpio" in this order give {0, 2, 0, 1}:
// bank 2 is chip 0, bank 3 is chip 1, bank 1 is chip 2, and bank 0 keeps the default. If two chips
// carry the same label, the later index wins.
std::array<int, 4> BuildBBBGPIOMap(const std::vector<std::string>& chipLabels,
                                   const std::vector<std::string>& sysfsLabels) {
    std::vector<std::pair<std::string, int>> known;
    for (const auto* labels : {&chipLabels, &sysfsLabels}) {
        for (const std::string& label : *labels) {
            // Sysfs label files end with a newline, which would spoil the comparison with the chip
            // labels below.
            std::string text = labels == &sysfsLabels ? TrimWhiteSpace(label) : label;
            int bank = BankOfLabel(text);
            if (bank >= 0) {
                known.emplace_back(text, bank);
            }
        }
    }
    std::array<int, 4> map = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && k < chipLabels.size(); k++) {
        std::string label = TrimWhiteSpace(chipLabels[k]);
        for (const auto& [text, bank] : known) {
            if (text == label) {
                map[bank] = static_cast<int>(k);
                break;
            }
        }
    }
    return map;
}

// A folder that cannot be opened gives an empty list. The order readdir returns does not matter,
// as the labels only add to the set of known names.
std::vector<std::string> ReadSysfsGPIOLabels(const std::string& sysfsFolder) {
    std::vector<std::string> labels;
    DIR* dir = opendir(sysfsFolder.c_str());
    if (!dir) {
        return labels;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("gpiochip", 0) == 0) {
            labels.push_back(GetFileContents(sysfsFolder + "/" + name + "/label"));
        }
    }
    closedir(dir);
    return labels;
}

const std::array<int, 4>& BBBGPIOMap() {
    // Built on first use from the backend current at that moment; a backend installed later does
    // not change it.
    static const std::array<int, 4> map = ReadGPIOMap();
    return map;
}

void setupBBBMemoryMap() { BBBGPIOMap(); }

BBBGPIOAddress MapBBBGPIO(int chip, int line, const std::array<int, 4>& map) {
    if (chip == map[3]) {
        return {3, line};
    }
    if (chip == map[1] && chip != map[2]) {
        return {0, line};
    }
    return line > 63 ? BBBGPIOAddress{2, line - 64} : BBBGPIOAddress{1, line - 32};
}

BBBPWMOutputs& BBBPWMOutputs::process() {
    static BBBPWMOutputs outputs;
    return outputs;
}

bool BBBPWMOutputs::isOpen(int index) const {
    std::lock_guard<std::mutex> guard(lock);
    return dutyCycleFiles.at(index) != nullptr;
}

// Takes ownership of the file and closes one held before for this output. An index outside 0-5
// throws, as in the other methods here.
void BBBPWMOutputs::keep(int index, FILE* dutyCycle) {
    std::lock_guard<std::mutex> guard(lock);
    dutyCycleFiles.at(index).reset(dutyCycle);
}

bool BBBPWMOutputs::writeDutyCycle(int index, int value) {
    std::lock_guard<std::mutex> guard(lock);
    FILE* file = dutyCycleFiles.at(index).get();
    if (!file) {
        return false;
    }
    fprintf(file, "%d", value);
    // The file stays open, so without the flush the new value would wait in the stdio buffer.
    fflush(file);
    return true;
}

BBBPinCapabilities::BBBPinCapabilities(const std::string& name, int bank, int line, GPIOBackend& backend)
    : GPIODCapabilities(name, static_cast<uint32_t>(line), "", backend) {
    // The chip index comes from the process-wide bank map even when another backend is passed in.
    // A bank outside 0-3 throws.
    gpioIdx = static_cast<uint8_t>(BBBGPIOMap().at(bank));
}

BBBPinCapabilities::BBBPinCapabilities(const std::string& name, uint32_t gpioNumber)
    : BBBPinCapabilities(name, static_cast<int>(gpioNumber / 32), static_cast<int>(gpioNumber % 32)) {}

// On a pin wired to both PRUs the general keys describe PRU 1, since it is written last. P1-20
// with bits 13 and 5 gives pru 1, pruPin 5, pru0Pin 13 and pru1Pin 5.
Json::Value BBBPinCapabilities::toJSON() const {
    Json::Value json = PinCapabilities::toJSON();
    if (pru0Pin != -1) {
        json["pru"] = 0;
        json["pruPin"] = pru0Pin;
        json["pru0Pin"] = pru0Pin;
    }
    if (pru1Pin != -1) {
        json["pru"] = 1;
        json["pruPin"] = pru1Pin;
        json["pru1Pin"] = pru1Pin;
    }
    return json;
}

int BBBPinCapabilities::configPin(const std::string& mode, bool directionOut, const std::string& description,
                                  bool initialValue) const {
    // The status display has to let go of the bus before the pin changes its function; it gets the
    // bus back only after the multiplexer is on I2C again.
    if (i2cBus >= 0 && mode != "i2c") {
        PinCapabilities::enableOledScreen(i2cBus, false);
    }
    static const std::string INPUT_MODES[] = {"pruout", "pru0out", "pru1out", "pruin", "pru0in", "pru1in", "uart"};
    if (mode == "i2c" || mode == "pwm") {
        // The SoC function drives the pin; the gpiod line stays as it is.
    } else if (std::find(std::begin(INPUT_MODES), std::end(INPUT_MODES), mode) != std::end(INPUT_MODES)) {
        // The gpiod line becomes an input whatever direction the caller asked for, so that it does
        // not drive the pin against the PRU or UART.
        GPIODCapabilities::configPin("gpio", false, description, initialValue);
    } else {
        GPIODCapabilities::configPin(mode, directionOut, description, initialValue);
    }
    runPinctrl(mode, directionOut);
    if (i2cBus >= 0 && mode == "i2c") {
        PinCapabilities::enableOledScreen(i2cBus, true);
    }
    return 0;
}

void BBBPinCapabilities::runPinctrl(const std::string& mode, bool directionOut) const {
    // The pinctrl program wants an underscore: "P1-33b" becomes "P1_33b".
    std::string pinctrlName = name.substr(0, 15);
    if (pinctrlName.size() > 2 && pinctrlName[2] == '-') {
        pinctrlName[2] = '_';
    }
    std::string pinctrl = SystemPath("/usr/bin/pinctrl");
    // Without the program, or for a name not of the form P?_, such as "-none-", the multiplexer is
    // left alone. The size test must come before the indexed characters.
    if (!FileExists(pinctrl) || pinctrlName.size() < 3 || pinctrlName[0] != 'P' || pinctrlName[2] != '_') {
        return;
    }
    // "default" becomes "gpio", and "gpio" as an output becomes "gpio_out"; other modes pass
    // through by their own name.
    std::string mux = mode == "default" ? "gpio" : mode == "gpio" && directionOut ? "gpio_out" : mode;
    RunProgramAndWait(pinctrl, {"pinctrl", "-s", pinctrlName, mux});
}

bool BBBPinCapabilities::setupPWM(int period) const {
    if (pwm < 0 || pwm > 2 || subPwm < 0 || subPwm > 1) {
        return false;
    }
    // Two outputs per module: module 1, output 1 is index 3, and the highest index is 5.
    int index = pwm * 2 + subPwm;
    // An open duty-cycle file marks the output as set up, so a second call does not touch its
    // period or duty cycle.
    if (pwmOutputs->isOpen(index)) {
        return false;
    }
    setupBBBMemoryMap();
    configPin("pwm", true, "PWM");
    // The kernel numbers PWM chips as it finds them, so the number is searched for under the
    // module's own driver folder. Chip 0 is taken when none of the ten candidates exists.
    int chip = 0;
    for (int i = 0; i < 10; i++) {
        if (DirectoryExists(SystemPath("/sys/bus/platform/drivers/ehrpwm/" + std::string(PWM_MODULES[pwm]) +
                                       ".pwm/pwm/pwmchip" + std::to_string(i)))) {
            chip = i;
            break;
        }
    }
    std::string chipFolder = SystemPath("/sys/class/pwm/pwmchip" + std::to_string(chip));
    std::string outputFolder = chipFolder + "/pwm" + std::to_string(subPwm);
    // The export has to come first, because it makes the kernel create the output's folder with
    // the period file.
    if (!WriteSysfs(chipFolder + "/export", subPwm) || !WriteSysfs(outputFolder + "/period", period)) {
        return false;
    }
    FILE* dutyCycle = fopen((outputFolder + "/duty_cycle").c_str(), "we");
    if (!dutyCycle) {
        WarningHolder::AddWarning("Could not open " + outputFolder + "/duty_cycle for pin " + name + " (" +
                                  strerror(errno) + ")");
        return false;
    }
    // The duty cycle is zero before the output is enabled, so it starts without a pulse.
    fprintf(dutyCycle, "0");
    fflush(dutyCycle);
    pwmOutputs->keep(index, dutyCycle);
    WriteSysfs(outputFolder + "/enable", 1);
    return false;
}

// The value goes to duty_cycle unscaled, so it shares the unit of the period given to setupPWM and
// must not exceed it.
void BBBPinCapabilities::setPWMValue(int value) const {
    if (pwm < 0 || pwm > 2 || subPwm < 0 || subPwm > 1) {
        return;
    }
    if (!pwmOutputs->writeDutyCycle(pwm * 2 + subPwm, value)) {
        WarningHolder::AddWarning("PWM on pin " + name + " was not set up; its duty cycle is not written");
    }
}

uint32_t BBBPinCapabilities::getPWMRegisterAddress() const {
    // A pin without PWM has the register address 0.
    return pwm >= 0 && pwm <= 2 ? PWM_REGISTERS[pwm] : 0;
}

int BBBPinCapabilities::mappedGPIOIdx() const { return MapBBBGPIO(gpioIdx, gpio, BBBGPIOMap()).bank; }

int BBBPinCapabilities::mappedGPIO() const { return MapBBBGPIO(gpioIdx, gpio, BBBGPIOMap()).bit; }

const NullBBBPinCapabilities& NullBBBPinCapabilities::instance() {
    static const NullBBBPinCapabilities NULL_BBB_INSTANCE;
    return NULL_BBB_INSTANCE;
}

BBBPinProvider::BBBPinProvider() : BBBPinProvider(getBeagleBoneType(), GPIOBackend::current()) {}

BBBPinProvider::BBBPinProvider(int boardType, GPIOBackend& backend) : boardType(boardType), backend(backend) {}

void BBBPinProvider::Init() {
    // A repeated call must not add the pins again; references already handed out stay valid.
    if (!pins.empty()) {
        return;
    }
    if (boardType != PocketBeagle && boardType != BeaglePlay) {
        printf("Unknown type: %d\n", boardType);
        return;
    }
    for (const HeaderPin& row : HEADER_PINS) {
        // A deque does not move its elements when it grows at the end, so the reference stays good
        // while the pin is completed in place.
        BBBPinCapabilities& pin = pins.emplace_back(row.name, row.bank, row.line, backend);
        pin.setPRU(row.pru0, row.pru1);
        pin.setUART(row.uart).setI2C(row.i2cBus);
    }
}

const PinCapabilities& BBBPinProvider::getPinByName(const std::string& name) {
    return FindBBBPin(pins, [&](const PinCapabilities& pin) { return pin.name == name; });
}

// The chip is the gpiod chip index stored in the pin, not the bank number of the table.
const PinCapabilities& BBBPinProvider::getPinByGPIO(int chip, int line) {
    return FindBBBPin(pins, [&](const PinCapabilities& pin) { return pin.gpioIdx == chip && pin.gpio == line; });
}

const PinCapabilities& BBBPinProvider::getPinByUART(const std::string& uartName) {
    return FindBBBPin(pins, [&](const PinCapabilities& pin) { return pin.uart == uartName; });
}

// Names come in table order; the list is empty before Init and on boards without a table.
std::vector<std::string> BBBPinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const auto& pin : pins) {
        names.push_back(pin.name);
    }
    return names;
}
