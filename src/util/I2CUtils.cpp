/*
 * Performs the transfers of one I2C device over a Linux adapter node, either as SMBus requests or
 * as plain reads and writes on the same descriptor. A constructor leads to Init, which opens the
 * node, binds the slave address and asks for the adapter's functionality bits. The byte, word and
 * block methods pack their arguments into the kernel's data union and pass through smbus, while
 * the device and raw methods use the descriptor directly. They share fd, which stays -1 unless
 * Init succeeds and then makes each transfer return -1. The I2CSystem is held by reference, so it
 * must outlive the object.
 */
#include "util/I2CUtils.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace {

class KernelI2CSystem : public I2CSystem {
public:
    // The leading :: selects the C library function; without it each of these members would call
    // itself.
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int ioctl(int fd, unsigned long request, unsigned long arg) override { return ::ioctl(fd, request, arg); }
    ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
    ssize_t write(int fd, const void* buffer, size_t size) override { return ::write(fd, buffer, size); }
    int close(int fd) override { return ::close(fd); }
};

// Bounds the stack buffer in writeRawI2CBlockData, which adds one byte for the register.
constexpr int RAW_BLOCK_MAX = 256;

} // namespace

I2CSystem& I2CSystem::real() {
    // Built on the first call and kept until the program exits, so the reference used as default
    // argument stays valid.
    static KernelI2CSystem system;
    return system;
}

I2CUtils::I2CUtils(int bus, int address, I2CSystem& system) : system(system) {
    Init(SystemPath("/dev/i2c-" + std::to_string(bus)).c_str(), address);
}

I2CUtils::I2CUtils(const char* device, int address, I2CSystem& system) : system(system), address(address) {
    // A refused name returns before Init, leaving fd at its initial -1, so later transfers fail
    // without a system call.
    if (!device || !IsPlainFileName(device)) {
        LogWarn(Loggers::General, "Refusing I2C device \"%s\": give the plain name of a node in /dev, such as i2c-2\n",
                device ? device : "");
        return;
    }
    Init(SystemPath(std::string("/dev/") + device).c_str(), address);
}

I2CUtils::~I2CUtils() {
    if (fd >= 0) {
        system.close(fd);
    }
}

void I2CUtils::Init(const char* path, int address) {
    fd = -1;
    this->address = address;
    funcs = ~0UL;
    fd = openNode(path);
    // Only -1 leads to loading the driver and one more try. A node of the wrong type gives -2,
    // which loading a driver would not cure.
    if (fd == -1) {
        // The adapter nodes appear once the i2c-dev driver is loaded.
        RunProgramAndWait(SystemPath("/sbin/modprobe"), {"modprobe", "i2c_dev"});
        SleepFully(50);
        fd = openNode(path);
    }
    // Folds -2 into -1, so that a failed open has one value from here on.
    if (fd < 0) {
        fd = -1;
        return;
    }
    // The kernel keeps the address with the descriptor, so later transfers do not name it. If it
    // cannot be bound, the node is closed again and the object behaves as unopened.
    if (system.ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        system.close(fd);
        fd = -1;
        return;
    }
    if (system.ioctl(fd, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)) < 0) {
        // Not knowing the functionality is no reason to give up the device; the all-set value is
        // put back and the descriptor is kept.
        funcs = ~0UL;
    }
}

// -1: the node cannot be opened; -2: it is not an I2C adapter node.
int I2CUtils::openNode(const char* path) {
    int node = system.open(path, O_RDWR | O_CLOEXEC);
    if (node < 0) {
        return -1;
    }
    struct stat st{};
    // The check looks at the opened descriptor rather than the path, so it describes the very node
    // that later calls use.
    if (system.fstat(node, &st) != 0 || !S_ISCHR(st.st_mode)) {
        LogWarn(Loggers::General, "Not using %s for I2C: it is not a character device\n", path);
        system.close(node);
        return -2;
    }
    return node;
}

// The single route to the I2C_SMBUS request. It reduces the result to 0 or -1; bytes that were
// read come back through data, which may be null when the command byte carries everything.
int I2CUtils::smbus(char readWrite, uint8_t command, int size, void* data) {
    if (fd < 0) {
        return -1;
    }
    i2c_smbus_ioctl_data request{};
    request.read_write = readWrite;
    request.command = command;
    request.size = size;
    request.data = static_cast<i2c_smbus_data*>(data);
    return system.ioctl(fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&request)) < 0 ? -1 : 0;
}

int I2CUtils::readByte() {
    i2c_smbus_data data{};
    // A byte read gives 0 to 255, so a device answering 0xFF yields 255 and cannot be confused
    // with the failure value -1.
    return smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0 ? -1 : data.byte & 0xFF;
}

int I2CUtils::writeByte(unsigned value) {
    // In this SMBus form the value travels in the command field, hence no data. Only the low eight
    // bits are sent: 0x1A5 goes out as 0xA5.
    return smbus(I2C_SMBUS_WRITE, static_cast<uint8_t>(value), I2C_SMBUS_BYTE, nullptr);
}

int I2CUtils::readByteData(int reg) {
    i2c_smbus_data data{};
    return smbus(I2C_SMBUS_READ, static_cast<uint8_t>(reg), I2C_SMBUS_BYTE_DATA, &data) < 0 ? -1 : data.byte & 0xFF;
}

int I2CUtils::writeByteData(int reg, unsigned value) {
    i2c_smbus_data data{};
    data.byte = static_cast<uint8_t>(value);
    return smbus(I2C_SMBUS_WRITE, static_cast<uint8_t>(reg), I2C_SMBUS_BYTE_DATA, &data);
}

int I2CUtils::readWordData(int reg) {
    i2c_smbus_data data{};
    // SMBus sends the low byte of a word first, so a device that sends 0x34 and then 0x12 is read
    // as 0x1234.
    return smbus(I2C_SMBUS_READ, static_cast<uint8_t>(reg), I2C_SMBUS_WORD_DATA, &data) < 0 ? -1
                                                                                          : data.word & 0xFFFF;
}

int I2CUtils::writeWordData(int reg, unsigned value) {
    i2c_smbus_data data{};
    data.word = static_cast<uint16_t>(value);
    return smbus(I2C_SMBUS_WRITE, static_cast<uint8_t>(reg), I2C_SMBUS_WORD_DATA, &data);
}

// The union's block starts with a length byte, followed by the data from index 1. A len of 40 is
// cut to 32; a write then returns 0, but a read returns 32, the clipped length it asked for.
int I2CUtils::blockTransfer(char readWrite, int reg, int size, uint8_t* bytes, int len) {
    int n = std::min(len, I2C_SMBUS_BLOCK_MAX);
    i2c_smbus_data data{};
    data.block[0] = static_cast<uint8_t>(n);
    if (readWrite == I2C_SMBUS_WRITE && n > 0) {
        memcpy(data.block + 1, bytes, n);
    }
    if (smbus(readWrite, static_cast<uint8_t>(reg), size, &data) < 0) {
        return -1;
    }
    if (readWrite == I2C_SMBUS_WRITE) {
        return 0;
    }
    if (n > 0) {
        memcpy(bytes, data.block + 1, n);
    }
    return n;
}

int I2CUtils::writeBlockData(int reg, const uint8_t* data, int len) {
    // Casting const away is harmless here, because for a write blockTransfer only copies out of
    // the bytes.
    return blockTransfer(I2C_SMBUS_WRITE, reg, I2C_SMBUS_BLOCK_DATA, const_cast<uint8_t*>(data), len);
}

int I2CUtils::writeI2CBlockData(int reg, const uint8_t* data, int len) {
    return blockTransfer(I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_BROKEN, const_cast<uint8_t*>(data), len);
}

int I2CUtils::readI2CBlockData(int reg, uint8_t* buffer, int len) {
    return blockTransfer(I2C_SMBUS_READ, reg, I2C_SMBUS_I2C_BLOCK_DATA, buffer, len);
}

int I2CUtils::readDevice(uint8_t* buffer, int size) {
    // No register is sent first. The result is the byte count from the system call, which can be
    // smaller than size.
    return fd < 0 ? -1 : static_cast<int>(system.read(fd, buffer, size));
}

int I2CUtils::writeDevice(uint8_t* buffer, int size) {
    return fd < 0 ? -1 : static_cast<int>(system.write(fd, buffer, size));
}

int I2CUtils::writeRawI2CBlockData(int reg, const uint8_t* data, int len) {
    if (fd < 0 || len < 0 || len > RAW_BLOCK_MAX) {
        return -1;
    }
    uint8_t message[RAW_BLOCK_MAX + 1];
    // Register and data must go out in one write call to form a single I2C message. The returned
    // count includes the register byte, so 4 data bytes written in full give 5.
    message[0] = static_cast<uint8_t>(reg);
    if (len > 0) {
        memcpy(message + 1, data, len);
    }
    system.ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address));
    return static_cast<int>(system.write(fd, message, len + 1));
}
