/*
 * Checks how a BeagleBone is recognised from its model text, how chip labels turn into a bank map,
 * which header pins a board offers, and what configuring a pin or its PWM output leaves behind.
 * The table tests hand literal input to free functions and compare the answers. The two fixtures
 * point VYR_SYSROOT at a temporary tree, let the code write there and read the files back, while
 * an in-memory board keeps the line requests. Warnings and environment variables belong to the
 * whole process, so both fixtures reset them around each test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/warnings.h"
#include "support/TempMediaDir.h"
#include "util/BBBUtils.h"
#include "util/DisplayProgramDouble.h"
#include "util/FakeGPIOBackend.h"
#include "util/FileText.h"

namespace {

// Accepted texts stand beside near misses. "TI AM335x " is ten characters long, and any ten others
// in front of PocketBeagle do as well, but with nine the name no longer sits where it is looked
// for. BeaglePlay differs: fifteen X's put it at the right place and it is still refused, so there
// the vendor text counts. An extra character at the end, even a space or newline, gives
// BeagleBoneOther.
TEST(BeagleBoneType, ModelRules) {
    const std::string vendor = "BeagleBoard.org";
    struct Case {
        std::string model;
        int type;
    } cases[] = {
        {"0123456789PocketBeagle", PocketBeagle},
        {"TI AM335x PocketBeagle", PocketBeagle},
        {"TI AM335x PocketBeagleX", BeagleBoneOther},
        {"TI AM335x PocketBeagle\n", BeagleBoneOther},
        {"TI AM335xPocketBeagle", BeagleBoneOther},
        {"SanCloud BeagleBone Enhanced", SanCloudBeagleBoneEnhanced},
        {"X SanCloud BeagleBone Enhanced", BeagleBoneOther},
        {vendor + " PocketBeagle2", PocketBeagle},
        {vendor + " PocketBeagle2 ", BeagleBoneOther},
        {vendor + " BeaglePlay", BeaglePlay},
        {vendor + " BeaglePlayX", BeagleBoneOther},
        {"XXXXXXXXXXXXXXX BeaglePlay", BeagleBoneOther},
        {"TI AM335x BeagleBone Black Wireless", BeagleBoneBlackWireless},
        {"TI AM335x BeagleBone Green Wireless", BeagleBoneGreenWireless},
        {"TI AM335x BeagleBone Green", BeagleBoneGreen},
        {"TI AM335x BeagleBone Green Gateway", BeagleBoneOther},
        {"TI AM335x BeagleBone Black", BeagleBoneOther},
        {"short", BeagleBoneOther},
        {"", BeagleBoneOther},
    };
    for (const auto& c : cases) {
        // The quotes in the message make a trailing space or newline of the model visible.
        EXPECT_EQ(BeagleBoneTypeFromModel(c.model), c.type) << "\"" << c.model << "\"";
    }
}

// Entries 1, 2 and 3 of the map are the list positions of 4201000.gpio, 600000.gpio and
// 601000.gpio. In the second case these stand at 3, 2 and 1, which gives {0, 3, 2, 1}; entry 0
// stays 0 although tps65219-gpio is at 4. A label that is not found leaves 0, and a sysfs label
// without a chip of that name adds nothing.
TEST(BBBGPIOMap, BanksFromChipLabels) {
    using Labels = std::vector<std::string>;
    struct Case {
        Labels chips;
        Labels sysfs;
        std::array<int, 4> map;
    } cases[] = {
        {{"tps65219-gpio", "4201000.gpio", "600000.gpio", "601000.gpio"}, {}, {0, 1, 2, 3}},
        {{"other", "601000.gpio", "600000.gpio", "4201000.gpio", "tps65219-gpio"}, {}, {0, 3, 2, 1}},
        {{"pinctrl-bcm2835"}, {}, {0, 0, 0, 0}},
        {{}, {"601000.gpio"}, {0, 0, 0, 0}},
        // A chip label with white space is known only through its sysfs twin.
        {{"other", " 601000.gpio"}, {}, {0, 0, 0, 0}},
        {{"other", " 601000.gpio"}, {"601000.gpio\n"}, {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildBBBGPIOMap(c.chips, c.sysfs), c.map) << testing::PrintToString(c.chips);
    }

    // All three folders hold a label, but just the gpiochip ones may be reported; the plain file
    // export must not disturb the scan.
    TempMediaDir tree;
    for (const char* chip : {"gpiochip0", "gpiochip32", "other"}) {
        std::filesystem::create_directories(tree.file(chip));
        tree.write(std::string(chip) + "/label", std::string(chip) + "-label\n");
    }
    tree.write("export", "");
    std::vector<std::string> labels = ReadSysfsGPIOLabels(tree.path());
    // Directory entries come in no fixed order, so the labels are sorted before the comparison.
    std::sort(labels.begin(), labels.end());
    // Labels keep the newline of their file, which is why the bank map above has to cope with
    // "601000.gpio\n".
    EXPECT_EQ(labels, (std::vector<std::string>{"gpiochip0-label\n", "gpiochip32-label\n"}));
    EXPECT_TRUE(ReadSysfsGPIOLabels(tree.file("missing")).empty());
}

TEST(BBBGPIOMap, MappedBankAndBit) {
    struct Case {
        std::array<int, 4> map;
        int chip;
        int line;
        BBBGPIOAddress address;
    } cases[] = {
        {{0, 1, 2, 3}, 2, 88, {2, 24}},
        {{0, 1, 2, 3}, 2, 36, {1, 4}},
        {{0, 1, 2, 3}, 3, 13, {3, 13}},
        {{0, 1, 2, 3}, 1, 7, {0, 7}},
        {{0, 1, 1, 3}, 1, 40, {1, 8}},
        {{0, 0, 0, 0}, 0, 88, {3, 88}},
        {{0, 0, 0, 0}, 0, 10, {3, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapBBBGPIO(c.chip, c.line, c.map), c.address) << c.chip << "/" << c.line;
    }
}

// A board without a pin table is no error: Init prints the type's number, and lookups answer with
// the shared null pin, so callers can use the reference without a check.
TEST(BBBPinProvider, BoardsWithoutATableHaveNoPins) {
    FakeGPIOBackend board({});
    for (int type : {BeagleBoneOther, BeagleBoneBlackWireless, BeagleBoneGreen, BeagleBoneGreenWireless,
                     SanCloudBeagleBoneEnhanced}) {
        BBBPinProvider provider(type, board);
        // The capture has to begin before Init, which prints the message.
        testing::internal::CaptureStdout();
        provider.Init();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown type: " + std::to_string(type) + "\n");
        const PinCapabilities& pin = provider.getPinByName("P1-02");
        EXPECT_EQ(pin.ptr(), nullptr);
        EXPECT_EQ(pin.name, "-none-");
        // Compares addresses: it must be the one shared instance, not merely a pin that looks
        // empty.
        EXPECT_EQ(&pin, &NullBBBPinCapabilities::instance());
        EXPECT_TRUE(provider.getPinNames().empty());
    }
}

// Both board types are expected to offer the same 54 names in the same order.
TEST(BBBPinProvider, HeaderTable) {
    FakeGPIOBackend board({});
    for (int type : {PocketBeagle, BeaglePlay}) {
        BBBPinProvider provider(type, board);
        provider.Init();
        // The second Init must not append the table again; the count of 54 below would double.
        provider.Init();
        std::vector<std::string> names = provider.getPinNames();
        ASSERT_EQ(names.size(), 54u);
        EXPECT_EQ(names.front(), "P1-02");
        EXPECT_EQ(names[20], "P1-33b");
        EXPECT_EQ(names.back(), "P2-36");

        // The first of the pins that share a UART function answers.
        struct Case {
            const char* uart;
            const char* pin;
        } uarts[] = {{"ttyS4-tx", "P1-20"}, {"ttyS4-rx", "P1-28"}, {"ttyS2-rx", "P2-02"},
                     {"ttyS5-rx", "P2-05"}, {"ttyS5-tx", "P2-07"}, {"ttyS6-rx", "P1-10"},
                     {"ttyS0-tx", "P1-30"}};
        for (const auto& c : uarts) {
            EXPECT_EQ(provider.getPinByUART(c.uart).name, c.pin) << c.uart;
        }
        EXPECT_EQ(provider.getPinByUART("ttyS9-tx").ptr(), nullptr);
        // The chip number comes from the running machine's map, as the position of a bank among
        // the chips can differ between machines.
        EXPECT_EQ(provider.getPinByGPIO(BBBGPIOMap()[3], 10).name, "P1-02");
        EXPECT_EQ(provider.getPinByGPIO(BBBGPIOMap()[2], 88).name, "P1-35");
        EXPECT_EQ(provider.getPinByGPIO(-1, 10).ptr(), nullptr);
        // Pin names are matched with their case.
        EXPECT_EQ(provider.getPinByName("p1-02").ptr(), nullptr);

        const PinCapabilities& p120 = provider.getPinByName("P1-20");
        // P1-20 can be reached from both PRUs. The plain pair pru and pruPin then repeats PRU 1's
        // numbers (1 and 5), while pru0Pin and pru1Pin give each one separately.
        Json::Value json = p120.toJSON();
        EXPECT_EQ(json["pin"], "P1-20");
        EXPECT_EQ(json["pru"], 1);
        EXPECT_EQ(json["pruPin"], 5);
        EXPECT_EQ(json["pru0Pin"], 13);
        EXPECT_EQ(json["pru1Pin"], 5);
        EXPECT_EQ(json["uart"], "ttyS4-tx");
        EXPECT_EQ(json["gpioLine"], 50);
        // A function the pin lacks has no key at all, rather than a zero that could be read as
        // module 0.
        EXPECT_FALSE(json.isMember("pwm"));
        EXPECT_EQ(provider.getPinByName("P1-26").toJSON()["i2c"], 2);
        // P1-02 is wired to PRU 1 alone, so pru0Pin is missing; P1-06 below has no PRU pin and
        // therefore no pru key either.
        Json::Value p102 = provider.getPinByName("P1-02").toJSON();
        EXPECT_FALSE(p102.isMember("pru0Pin"));
        EXPECT_EQ(p102["pru"], 1);
        EXPECT_FALSE(provider.getPinByName("P1-06").toJSON().isMember("pru"));
        EXPECT_FALSE(p120.supportPWM());
    }
}

// A fixture tree ($VYR_SYSROOT) whose pinctrl writes its arguments and the
// hand-off word forceOff of the display's block to pinctrl.log, and a board
// with one chip of 96 lines.
class BBBPinConfig : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tree.file("usr/bin"));
        // The script reads four bytes at offset 8 of the shared block as one unsigned number and
        // appends it to its arguments. Each log line thus shows what the display had been told at
        // the moment pinctrl ran. It needs VYR_OLED_SHM, which the display member has set before
        // SetUp.
        tree.write("usr/bin/pinctrl",
                   "#!/bin/sh\n"
                   "off=$(od -An -tu4 -j8 -N4 /dev/shm/$VYR_OLED_SHM | tr -d ' ')\n"
                   "echo \"$* forceOff=$off\" >> \"" + tree.file("pinctrl.log") + "\"\n");
        chmod(tree.file("usr/bin/pinctrl").c_str(), 0755);
        setenv("VYR_SYSROOT", tree.path().c_str(), 1);
        // Sets the prefix of the consumer names, so the description "Test" shows up as
        // "VYRD-Test".
        PinCapabilities::InitGPIO("VYRD", nullptr);
        provider.Init();
        WarningHolder::RemoveAllWarnings();
    }
    void TearDown() override {
        unsetenv("VYR_SYSROOT");
        WarningHolder::RemoveAllWarnings();
    }

    const PinCapabilities& pin(const std::string& name) { return provider.getPinByName(name); }
    // The board has a single chip, at index 0 whatever number its name carries.
    FakeGPIOBackend::LineState line(const std::string& name) {
        return board.state(0, provider.getPinByName(name).gpio);
    }

    TempMediaDir tree;
    // The chip is named after the number that the map gives bank 2, so that pins of this bank find
    // it on any machine. Its 96 lines take line numbers up to 95, such as 88 of P1-35.
    FakeGPIOBackend board{{{"gpiochip" + std::to_string(BBBGPIOMap()[2]), "600000.gpio",
                            std::vector<std::string>(96)}}};
    // Declared after board, because members are built in this order and the provider is handed the
    // board.
    BBBPinProvider provider{PocketBeagle, board};
    // Owns bus 7, not bus 2 of P1-26, and supplies the shared block that the script reads.
    DisplayProgramDouble display{7, std::chrono::milliseconds(0)};
};

// The dash of a pin name becomes an underscore, "default" means gpio, and gpio as an output
// becomes gpio_out. The line is an output for gpio alone: uart and pru1out request an input
// although out is true, and pwm requests no line.
TEST_F(BBBPinConfig, ModesSetTheMultiplexerAndTheLine) {
    struct Case {
        const char* pin;
        const char* mode;
        bool out;
        const char* pinctrl;
        GPIORequestType type;  // None: the line is left alone
        GPIOBias bias;
    } cases[] = {
        {"P1-06", "uart", true, "-s P1_06 uart forceOff=0", GPIORequestType::Input, GPIOBias::Disable},
        {"P2-01", "gpio", true, "-s P2_01 gpio_out forceOff=0", GPIORequestType::Output, GPIOBias::AsIs},
        {"P2-03", "default", false, "-s P2_03 gpio forceOff=0", GPIORequestType::Input, GPIOBias::Disable},
        {"P2-05", "gpio", false, "-s P2_05 gpio forceOff=0", GPIORequestType::Input, GPIOBias::Disable},
        {"P2-07", "gpio_pu", false, "-s P2_07 gpio_pu forceOff=0", GPIORequestType::Input, GPIOBias::PullUp},
        {"P1-02", "pru1out", true, "-s P1_02 pru1out forceOff=0", GPIORequestType::Input, GPIOBias::Disable},
        {"P1-19", "pru0in", false, "-s P1_19 pru0in forceOff=0", GPIORequestType::Input, GPIOBias::Disable},
        {"P1-13", "pwm", true, "-s P1_13 pwm forceOff=0", GPIORequestType::None, GPIOBias::AsIs},
    };
    for (const auto& c : cases) {
        // Each case has a pin of its own, so the state read below cannot stem from an earlier
        // case.
        pin(c.pin).configPin(c.mode, c.out, "Test");
        EXPECT_EQ(Lines(tree.file("pinctrl.log")).back(), c.pinctrl) << c.pin;
        FakeGPIOBackend::LineState state = line(c.pin);
        EXPECT_EQ(state.request.type, c.type) << c.pin;
        EXPECT_EQ(state.request.bias, c.bias) << c.pin;
        if (c.type != GPIORequestType::None) {
            EXPECT_EQ(state.request.consumer, "VYRD-Test") << c.pin;
        }
    }
    // One pinctrl run for each configPin call, no more.
    EXPECT_EQ(Lines(tree.file("pinctrl.log")).size(), std::size(cases));
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());

    // Without pinctrl the line is still configured.
    std::filesystem::remove(tree.file("usr/bin/pinctrl"));
    // The last argument is the initial level, so the output has to start low.
    pin("P2-09").configPin("gpio", true, "Test", false);
    EXPECT_EQ(line("P2-09").request.type, GPIORequestType::Output);
    EXPECT_FALSE(line("P2-09").level);
    EXPECT_EQ(Lines(tree.file("pinctrl.log")).size(), std::size(cases));
}

TEST_F(BBBPinConfig, I2CPinHandsTheBusToAndFromTheDisplay) {
    // Its constructor points VYR_OLED_SHM at its own block in place of the fixture's, so the pin
    // code and the script both deal with this display.
    DisplayProgramDouble onBus2(2, std::chrono::milliseconds(20));
    // The display has to answer from a thread of its own, 20 ms after it is asked, since this
    // thread is inside configPin by then.
    onBus2.start();
    pin("P1-26").configPin("gpio", true, "Test");
    // The display let go before pinctrl switched the pin away.
    EXPECT_EQ(onBus2.block().displayOn(), 0);
    EXPECT_EQ(Lines(tree.file("pinctrl.log")).back(), "-s P1_26 gpio_out forceOff=1");
    EXPECT_EQ(line("P1-26").request.type, GPIORequestType::Output);

    // Going back to i2c has to happen in the reverse order: multiplexer first, display second.
    pin("P1-26").configPin("i2c", false, "Test");
    // pinctrl ran while the display still stayed off; then it got the bus back.
    EXPECT_EQ(Lines(tree.file("pinctrl.log")).back(), "-s P1_26 i2c forceOff=1");
    EXPECT_EQ(onBus2.block().forceOff(), 0);
    EXPECT_EQ(line("P1-26").request.type, GPIORequestType::Output);  // the line is left alone
}

} // namespace

namespace {

// A sysfs PWM tree ($VYR_SYSROOT) with the output folders of the chips the
// test names, and one PWM pin of module `pwm`, output `subPwm`.
class BBBPWM : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VYR_SYSROOT", tree.path().c_str(), 1);
        // Module 1, output 1, which is why the folders below are called pwm1.
        pin.setPwm(1, 1);
        // Outputs are kept per test, so an output opened in one test is not already set up in the
        // next.
        pin.usePWMOutputs(outputs);
        WarningHolder::RemoveAllWarnings();
    }
    void TearDown() override {
        unsetenv("VYR_SYSROOT");
        WarningHolder::RemoveAllWarnings();
    }
    // In sysfs the kernel makes the pwm1 folder after a write to export. Here export is an
    // ordinary file, so the folder must exist beforehand.
    void makeChip(int chip) {
        std::filesystem::create_directories(tree.file("sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm1"));
    }
    std::string sysfs(int chip, const std::string& file) {
        return ReadFile(tree.file("sys/class/pwm/pwmchip" + std::to_string(chip) + "/" + file));
    }

    TempMediaDir tree;
    FakeGPIOBackend board{{}};
    BBBPWMOutputs outputs;
    // The board has no chips: PWM works through files and needs no GPIO line.
    BBBPinCapabilities pin{"PWM-A", 3, 5, board};
};

TEST_F(BBBPWM, SetupWritesTheOutputOnceAndKeepsItsDutyCycleFile) {
    // The folder name below the driver ties the register address 48302200 to a chip number, here
    // 4.
    std::filesystem::create_directories(tree.file("sys/bus/platform/drivers/ehrpwm/48302200.pwm/pwm/pwmchip4"));
    makeChip(4);
    EXPECT_TRUE(pin.supportPWM());
    EXPECT_EQ(pin.getPWMRegisterAddress(), 0x48302200u);
    // False is the answer of a setup that worked, as the files below show.
    EXPECT_FALSE(pin.setupPWM(500000));
    EXPECT_EQ(sysfs(4, "export"), "1");
    EXPECT_EQ(sysfs(4, "pwm1/period"), "500000");
    EXPECT_EQ(sysfs(4, "pwm1/duty_cycle"), "0");
    EXPECT_EQ(sysfs(4, "pwm1/enable"), "1");
    // Six slots are three modules of two outputs; module 1, output 1 is slot 1 * 2 + 1 = 3.
    for (int index = 0; index < 6; index++) {
        EXPECT_EQ(outputs.isOpen(index), index == 3) << index;
    }

    // With export removed, a second setup that still wrote anything would create it again.
    std::filesystem::remove(tree.file("sys/class/pwm/pwmchip4/export"));
    // An output already set up ignores the new period and keeps 500000.
    pin.setupPWM(1000);
    EXPECT_FALSE(std::filesystem::exists(tree.file("sys/class/pwm/pwmchip4/export")));
    EXPECT_EQ(sysfs(4, "pwm1/period"), "500000");

    pin.setPWMValue(1234);
    // The duty cycle file stays open, so in an ordinary file 1234 lands behind the first 0. Sysfs
    // would take each write as a new value.
    EXPECT_EQ(sysfs(4, "pwm1/duty_cycle"), "01234");
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

// When no driver folder names the chip, the number falls back to 0 and the setup goes on.
TEST_F(BBBPWM, WithoutTheDriverFolderChipZeroIsUsed) {
    makeChip(0);
    pin.setupPWM(20000);
    EXPECT_EQ(sysfs(0, "pwm1/period"), "20000");
    EXPECT_TRUE(outputs.isOpen(3));
}

TEST_F(BBBPWM, FailedOpenLeavesTheOutputNotSetUp) {
    pin.setupPWM(20000);  // no PWM chip folder at all
    EXPECT_FALSE(outputs.isOpen(3));
    // Must warn instead of writing to a file that was never opened: the second warning is this
    // one, the first came from setupPWM.
    pin.setPWMValue(10);
    std::list<VyrWarning> warnings = WarningHolder::GetWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings.back().message(), "PWM on pin PWM-A was not set up; its duty cycle is not written");

    // A pin without PWM does nothing.
    BBBPinCapabilities plain("PLAIN", 3, 6, board);
    plain.usePWMOutputs(outputs);
    EXPECT_FALSE(plain.supportPWM());
    EXPECT_EQ(plain.getPWMRegisterAddress(), 0u);
    plain.setupPWM(20000);
    plain.setPWMValue(10);
    // Still the two warnings from before, so the pin without PWM added none.
    EXPECT_EQ(WarningHolder::GetWarnings().size(), 2u);
}

} // namespace
