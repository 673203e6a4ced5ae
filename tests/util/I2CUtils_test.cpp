/*
 * Drives I2CUtils against a fake I2C system that records each request as a line of text, so a test
 * can check both the returned number and what reached the bus. The fixture builds a small
 * directory tree and points VYR_SYSROOT at it, which is where device nodes and the modprobe script
 * are looked up. Constructing an I2CUtils opens the node and selects the slave address, so tests
 * that compare transfer lines clear the recorded calls after construction. The cases cover request
 * encoding, length limits, failing transfers, driver loading and refused device names.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempMediaDir.h"
#include "util/FakeI2CSystem.h"
#include "util/FileText.h"
#include "util/I2CUtils.h"

namespace {

// Numbers are written in decimal: Smbus('W', I2C_SMBUS_BYTE_DATA, 0x20, " byte 127") gives "W size
// 2 command 32 byte 127".
std::string Smbus(char rw, int size, int command, const std::string& rest = "") {
    return std::string(1, rw) + " size " + std::to_string(size) + " command " + std::to_string(command) + rest;
}

// The results of one call of each transfer; register 0x10 is read.
std::vector<int> EveryTransfer(I2CUtils& i2c) {
    uint8_t buffer[4] = {};
    // Braced initialisers run left to right, so the calls happen in the order listed. Callers
    // compare against twelve values of -1, a count that has to change with this list.
    return {i2c.readByte(), i2c.writeByte(1), i2c.readByteData(0x10), i2c.writeByteData(1, 1),
            i2c.readWordData(1), i2c.writeWordData(1, 1), i2c.writeBlockData(1, buffer, 4),
            i2c.writeI2CBlockData(1, buffer, 4), i2c.readI2CBlockData(1, buffer, 4),
            i2c.readDevice(buffer, 4), i2c.writeDevice(buffer, 4), i2c.writeRawI2CBlockData(1, buffer, 4)};
}

// A fixture tree ($VYR_SYSROOT) whose /dev holds the adapter node i2c-2 and
// whose modprobe logs its arguments and makes the node i2c-1.
class I2CDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tree.file("dev"));
        std::filesystem::create_directories(tree.file("sbin"));
        tree.write("dev/i2c-2", "");
        // The script appends its arguments, so the log holds one line per run. It creates i2c-1
        // and no other node, which lets a test choose a bus that appears after loading or one that
        // stays absent.
        tree.write("sbin/modprobe", "#!/bin/sh\necho \"$*\" >> \"" + tree.file("modprobe.log") + "\"\ntouch \"" +
                                        tree.file("dev/i2c-1") + "\"\n");
        chmod(tree.file("sbin/modprobe").c_str(), 0755);
        // The environment belongs to the whole process, so TearDown has to remove the variable or
        // later tests would look in this tree.
        setenv("VYR_SYSROOT", tree.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("VYR_SYSROOT"); }

    std::string modprobeRuns() { return ReadFile(tree.file("modprobe.log")); }

    TempMediaDir tree;
    FakeI2CSystem device;
};

TEST_F(I2CDevice, TransfersReachTheDeviceAsSMBusRequests) {
    // Register 0x10 holds 0xFF so that a read must give 255 and not the error value -1. The word
    // at 0x30 is low byte first: 0x34 and then 0x12 make 0x1234.
    device.registers = {{0, 0x11}, {0x10, 0xFF}, {0x30, 0x34}, {0x31, 0x12}};
    I2CUtils i2c(2, 0x3c, device);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open " + tree.file("dev/i2c-2"), "slave 60"}));
    EXPECT_EQ(i2c.functionality(), (unsigned long)I2C_FUNC_SMBUS_BYTE);

    const uint8_t three[] = {1, 2, 3};
    const uint8_t nine[] = {9};
    uint8_t two[2] = {};
    uint8_t raw[] = {7, 8};
    // Calls are stored as lambdas so that the log can be cleared just before each one runs. In the
    // second case 0x1A5 is cut to its low byte, 0xA5, which travels in the command field.
    struct Case {
        std::function<int()> call;
        int result;
        std::string transfer;
    } cases[] = {
        {[&] { return i2c.readByte(); }, 0x11, Smbus('R', I2C_SMBUS_BYTE, 0)},
        {[&] { return i2c.writeByte(0x1A5); }, 0, Smbus('W', I2C_SMBUS_BYTE, 0xA5)},
        {[&] { return i2c.readByteData(0x10); }, 255, Smbus('R', I2C_SMBUS_BYTE_DATA, 0x10)},
        {[&] { return i2c.writeByteData(0x20, 0x7F); }, 0, Smbus('W', I2C_SMBUS_BYTE_DATA, 0x20, " byte 127")},
        {[&] { return i2c.readWordData(0x30); }, 0x1234, Smbus('R', I2C_SMBUS_WORD_DATA, 0x30)},
        {[&] { return i2c.writeWordData(0x40, 0xBEEF); }, 0, Smbus('W', I2C_SMBUS_WORD_DATA, 0x40, " word 48879")},
        {[&] { return i2c.writeBlockData(0x50, three, 3); }, 0,
         Smbus('W', I2C_SMBUS_BLOCK_DATA, 0x50, " block 3 1 2 3")},
        {[&] { return i2c.writeI2CBlockData(0x60, nine, 1); }, 0,
         Smbus('W', I2C_SMBUS_I2C_BLOCK_BROKEN, 0x60, " block 1 9")},
        {[&] { return i2c.writeBlockData(0x50, three, 0); }, 0, Smbus('W', I2C_SMBUS_BLOCK_DATA, 0x50, " block 0")},
        {[&] { return i2c.readI2CBlockData(0x30, two, 2); }, 2,
         Smbus('R', I2C_SMBUS_I2C_BLOCK_DATA, 0x30, " count 2")},
        {[&] { return i2c.readDevice(two, 2); }, 2, "read 2"},
        {[&] { return i2c.writeDevice(raw, 2); }, 2, "write 7 8"},
    };
    for (const auto& c : cases) {
        device.calls.clear();
        EXPECT_EQ(c.call(), c.result) << c.transfer;
        // Comparing the whole list also proves that a transfer makes exactly one request.
        EXPECT_EQ(device.calls, std::vector<std::string>{c.transfer});
    }
    EXPECT_EQ(two[0], 0x34);
    EXPECT_EQ(two[1], 0x12);

    device.calls.clear();
    // A raw block goes out as a plain write with the register in front, here 112 for 0x70, after
    // the slave address is selected again. The result counts that register byte: 1 + 2 = 3.
    EXPECT_EQ(i2c.writeRawI2CBlockData(0x70, three, 2), 3);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"slave 60", "write 112 1 2"}));
}

TEST_F(I2CDevice, BlocksAreCutAt32Bytes) {
    I2CUtils i2c(2, 0x20, device);
    uint8_t forty[40];
    for (int i = 0; i < 40; i++) {
        forty[i] = static_cast<uint8_t>(i);
        // Registers hold 100 + i while the written bytes are i, so read data cannot be mistaken
        // for written data.
        device.registers[static_cast<uint8_t>(i)] = static_cast<uint8_t>(100 + i);
    }
    device.calls.clear();
    EXPECT_EQ(i2c.writeBlockData(0, forty, 40), 0);
    std::string block = " block 32";
    for (int i = 0; i < 32; i++) {
        block += " " + std::to_string(i);
    }
    EXPECT_EQ(device.calls.back(), Smbus('W', I2C_SMBUS_BLOCK_DATA, 0, block));

    uint8_t buffer[40] = {};
    EXPECT_EQ(i2c.readI2CBlockData(0, buffer, 8), 8);
    EXPECT_EQ(buffer[7], 107);
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(i2c.readI2CBlockData(0, buffer, 40), 32);
    EXPECT_EQ(device.calls.back(), Smbus('R', I2C_SMBUS_I2C_BLOCK_DATA, 0, " count 32"));
    // Register 31 gives 131. Register 32 holds 132, so a zero in buffer[32] shows that copying
    // stopped after 32 bytes.
    EXPECT_EQ(buffer[31], 131);
    EXPECT_EQ(buffer[32], 0);

    // A raw block carries at most 256 bytes: outside 0..256 nothing is sent.
    std::vector<uint8_t> big(300, 1);
    device.calls.clear();
    EXPECT_EQ(i2c.writeRawI2CBlockData(1, big.data(), 257), -1);
    EXPECT_EQ(i2c.writeRawI2CBlockData(1, big.data(), -1), -1);
    EXPECT_TRUE(device.calls.empty());
    // The result includes the register byte: 256 data bytes give 257, and an empty block still
    // sends the register and gives 1.
    EXPECT_EQ(i2c.writeRawI2CBlockData(1, big.data(), 256), 257);
    EXPECT_EQ(i2c.writeRawI2CBlockData(1, big.data(), 0), 1);
}

TEST_F(I2CDevice, FailuresGiveMinusOne) {
    device.registers[0x10] = 0xFF;
    device.reportsFuncs = false;
    I2CUtils i2c(2, 0x20, device);
    EXPECT_EQ(i2c.functionality(), ~0UL);
    // Set after construction, so the device is open and each -1 comes from the transfer itself.
    device.failTransfers = true;
    EXPECT_EQ(EveryTransfer(i2c), std::vector<int>(12, -1));
}

TEST_F(I2CDevice, MissingNodeLoadsTheDriverOnceAndOpens) {
    device.registers[0] = 5;
    I2CUtils i2c(1, 0x20, device);
    EXPECT_EQ(modprobeRuns(), "i2c_dev\n");
    // The first open fails, modprobe runs and creates the node, and the second open succeeds.
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(i2c.readByte(), 5);
}

TEST_F(I2CDevice, UnopenedDeviceAnswersMinusOneWithoutTouchingIt) {
    std::filesystem::remove(tree.file("sbin/modprobe"));
    // This script logs but creates no node, so the retry fails as well.
    tree.write("sbin/modprobe", "#!/bin/sh\necho \"$*\" >> \"" + tree.file("modprobe.log") + "\"\n");
    chmod(tree.file("sbin/modprobe").c_str(), 0755);
    I2CUtils i2c(7, 0x20, device);
    EXPECT_EQ(modprobeRuns(), "i2c_dev\n");
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(EveryTransfer(i2c), std::vector<int>(12, -1));
    // Failed opens raise the opens counter but leave no line in calls, so an empty list means no
    // transfer was attempted.
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(I2CDevice, DeviceNamesArePlainNodesOfCharacterDevices) {
    for (const char* name : {"../x", "..", "a/b", "/dev/i2c-2", "i2c-\n2", ""}) {
        I2CUtils refused(name, 0x20, device);
        EXPECT_EQ(refused.readByte(), -1) << name;
    }
    // Bad names are refused before the open and before modprobe, so neither leaves a trace.
    EXPECT_EQ(device.opens, 0);
    EXPECT_EQ(modprobeRuns(), "");

    I2CUtils plain("i2c-2", 0x20, device);
    EXPECT_EQ(plain.readByte(), 0);

    device.calls.clear();
    device.characterDevice = false;
    I2CUtils regularFile("i2c-2", 0x20, device);
    // The node type is checked after opening: the descriptor is closed again and no slave address
    // is selected. As the open itself succeeded, modprobe is not run.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open " + tree.file("dev/i2c-2"), "close"}));
    EXPECT_EQ(regularFile.readByte(), -1);
    EXPECT_EQ(modprobeRuns(), "");
}

} // namespace
