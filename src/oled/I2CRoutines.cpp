/*
 * Holds the display's one open I2C device in I2C_DEV_2 and passes raw writes on through its system
 * member; fd is -1 while no device is open.
 */
#include "oled/I2CRoutines.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"

I2CDeviceRecord I2C_DEV_2;

int init_i2c_dev2(const char* path, int address) {
    close_i2c_dev2();
    I2C_DEV_2.path = path;
    std::string node = SystemPath(path);
    int fd = I2C_DEV_2.system->open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("Could not open the display's I2C device %s (%s); is the I2C bus enabled?\n", node.c_str(),
               strerror(errno));
        return -1;
    }
    // Binds the descriptor to the address, so later writes carry data bytes only; fd is stored
    // only once this has worked.
    if (I2C_DEV_2.system->ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        printf("Could not address the display at 0x%02X on %s (%s)\n", address, node.c_str(), strerror(errno));
        I2C_DEV_2.system->close(fd);
        return -1;
    }
    I2C_DEV_2.fd = fd;
    return 0;
}

void close_i2c_dev2() {
    if (I2C_DEV_2.fd >= 0) {
        I2C_DEV_2.system->close(I2C_DEV_2.fd);
        I2C_DEV_2.fd = -1;
    }
}

int i2c_write_register(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    return i2c_multiple_writes(fd, 2, bytes);
}

int i2c_multiple_writes(int fd, int count, const uint8_t* data) {
    // A short write comes back as its smaller count, so a caller has to compare the result with
    // the count it asked for.
    ssize_t written = I2C_DEV_2.system->write(fd, data, static_cast<size_t>(count));
    return written < 0 ? -1 : static_cast<int>(written);
}
