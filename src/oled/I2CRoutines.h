#pragma once

#include <cstdint>
#include <string>

#include "util/I2CUtils.h"

// The plain I2C routines the display drivers write through: one device
// opened for one 7-bit address, then raw writes of whole transfers. They make
// their system calls through the pin layer's I2CSystem, so a test can put a
// device behind them.
struct I2CDeviceRecord {
    std::string path;  // as given, e.g. "/dev/i2c-2"; the bus is its last digit
    int fd = -1;
    I2CSystem* system = &I2CSystem::real();
};

// The display's device.
extern I2CDeviceRecord I2C_DEV_2;

// Opens `path` (through SystemPath) for `address` into I2C_DEV_2, closing
// the device it held. 0 when the device is open; otherwise -1 after a
// message saying what failed.
int init_i2c_dev2(const char* path, int address);
// Closes I2C_DEV_2's device.
void close_i2c_dev2();
// Writes the two bytes `reg`, `value`; returns the count written (2), or -1.
int i2c_write_register(int fd, uint8_t reg, uint8_t value);
// Writes `count` bytes as one transfer; returns the count written, or -1.
int i2c_multiple_writes(int fd, int count, const uint8_t* data);
