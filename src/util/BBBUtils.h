#pragma once

#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/GPIOUtils.h"

// Board types of the BeagleBone family, as getBeagleBoneType names them.
enum BeagleBoneType {
    BeagleBoneOther = 0,
    BeagleBoneBlackWireless = 1,
    BeagleBoneGreen = 2,
    BeagleBoneGreenWireless = 3,
    PocketBeagle = 4,
    SanCloudBeagleBoneEnhanced = 5,
    BeaglePlay = 6,
};

// The board the process runs on, from the device-tree model; read once.
int getBeagleBoneType();
// The board type that a device-tree model text names.
int BeagleBoneTypeFromModel(const std::string& model);

// GPIO bank (0-3) -> gpiod chip index; built once per process.
void setupBBBMemoryMap();
const std::array<int, 4>& BBBGPIOMap();
// The bank map from the gpiod chip labels (in the library's order) and the
// labels of the sysfs GPIO chips: a bank maps to the first four chips' index
// whose label names its controller; banks not found keep chip 0.
std::array<int, 4> BuildBBBGPIOMap(const std::vector<std::string>& chipLabels,
                                   const std::vector<std::string>& sysfsLabels);
// The labels of the chips under <sysfsFolder> (/sys/class/gpio).
std::vector<std::string> ReadSysfsGPIOLabels(const std::string& sysfsFolder);

struct BBBGPIOAddress {
    int bank;
    int bit;
    bool operator==(const BBBGPIOAddress&) const = default;
};
// Where the PRU programs find line `line` of gpiod chip `chip`.
BBBGPIOAddress MapBBBGPIO(int chip, int line, const std::array<int, 4>& map);

// The open duty-cycle files of the six PWM outputs (three modules, outputs A
// and B). A file, once open, stays open and marks its output as set up.
class BBBPWMOutputs {
public:
    static BBBPWMOutputs& process();

    bool isOpen(int index) const;
    void keep(int index, FILE* dutyCycle);
    // False when the output was never opened.
    bool writeDutyCycle(int index, int value);

private:
    struct Closer {
        void operator()(FILE* file) const { fclose(file); }
    };
    mutable std::mutex lock;
    std::array<std::unique_ptr<FILE, Closer>, 6> dutyCycleFiles;
};

// A header pin: a gpiod line that also knows its PRU bits, switches the pin
// multiplexer with the board's pinctrl program, and hands a shared I2C bus to
// and from the status display.
class BBBPinCapabilities : public GPIODCapabilities {
public:
    // Line `line` of GPIO bank `bank` (0-3).
    BBBPinCapabilities(const std::string& name, int bank, int line, GPIOBackend& backend = GPIOBackend::current());
    // GPIO number bank * 32 + line.
    BBBPinCapabilities(const std::string& name, uint32_t gpioNumber);

    BBBPinCapabilities& setPRU(int pru0, int pru1) {
        pru0Pin = static_cast<int8_t>(pru0);
        pru1Pin = static_cast<int8_t>(pru1);
        return *this;
    }
    // PWM outputs are written through `outputs` instead of the process's.
    BBBPinCapabilities& usePWMOutputs(BBBPWMOutputs& outputs) {
        pwmOutputs = &outputs;
        return *this;
    }

    Json::Value toJSON() const override;
    using GPIODCapabilities::configPin;
    int configPin(const std::string& mode, bool directionOut, const std::string& description,
                  bool initialValue) const override;
    bool setupPWM(int period) const override;
    void setPWMValue(int value) const override;
    bool supportPWM() const override { return pwm != -1; }
    uint32_t getPWMRegisterAddress() const override;
    int mappedGPIOIdx() const override;
    int mappedGPIO() const override;

    int8_t pru0Pin = -1;
    int8_t pru1Pin = -1;

private:
    void runPinctrl(const std::string& mode, bool directionOut) const;

    BBBPWMOutputs* pwmOutputs = &BBBPWMOutputs::process();
};

class NullBBBPinCapabilities : public BBBPinCapabilities {
public:
    NullBBBPinCapabilities() : BBBPinCapabilities("-none-", 0, 0) {}
    const PinCapabilities* ptr() const override { return nullptr; }

    static const NullBBBPinCapabilities& instance();
};

// The header pins ("P1-02" ... "P2-36") of the boards that have a table
// (PocketBeagle and BeaglePlay); other boards have none.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    BBBPinProvider();
    BBBPinProvider(int boardType, GPIOBackend& backend);

    void Init() override;
    const PinCapabilities& getPinByName(const std::string& name) override;
    const PinCapabilities& getPinByGPIO(int chip, int line) override;
    const PinCapabilities& getPinByUART(const std::string& uartName) override;
    std::vector<std::string> getPinNames() override;

private:
    const int boardType;
    GPIOBackend& backend;
    // Callers keep references to these pins: filled once, never changed.
    std::deque<BBBPinCapabilities> pins;
};
