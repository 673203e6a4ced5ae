#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// The system calls I2CUtils makes, so that a test can put a device behind
// them. The real one passes them to the kernel.
class I2CSystem {
public:
    virtual ~I2CSystem() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    // I2C_SLAVE takes the address as `arg`; I2C_FUNCS and I2C_SMBUS a pointer.
    virtual int ioctl(int fd, unsigned long request, unsigned long arg) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t size) = 0;
    virtual int close(int fd) = 0;

    static I2CSystem& real();
};

// One device behind a Linux I2C adapter (/dev/i2c-N): its 7-bit address is
// bound once, then each transfer is one call that returns -1 on any failure
// and says nothing else. An object whose device could not be opened answers
// -1 to everything.
class I2CUtils {
public:
    I2CUtils(int bus, int address, I2CSystem& system = I2CSystem::real());
    // `device` is a plain node name under /dev (no "/", ".." or control
    // character); the node must be a character device.
    I2CUtils(const char* device, int address, I2CSystem& system = I2CSystem::real());
    ~I2CUtils();
    I2CUtils(const I2CUtils&) = delete;
    I2CUtils& operator=(const I2CUtils&) = delete;

    // The adapter's functionality bits (all set when it does not say).
    unsigned long functionality() const { return funcs; }

    int readByte();
    int writeByte(unsigned value);
    int readByteData(int reg);
    int writeByteData(int reg, unsigned value);
    int readWordData(int reg);
    int writeWordData(int reg, unsigned value);
    // Block transfers carry at most 32 bytes; longer blocks are cut.
    int writeBlockData(int reg, const uint8_t* data, int len);
    int writeI2CBlockData(int reg, const uint8_t* data, int len);
    int readI2CBlockData(int reg, uint8_t* buffer, int len);

    int readDevice(uint8_t* buffer, int size);
    int writeDevice(uint8_t* buffer, int size);
    // `reg` and `len` (0-256) bytes of data as one plain I2C write.
    int writeRawI2CBlockData(int reg, const uint8_t* data, int len);

private:
    void Init(const char* path, int address);
    int openNode(const char* path);
    int smbus(char readWrite, uint8_t command, int size, void* data);
    int blockTransfer(char readWrite, int reg, int size, uint8_t* data, int len);

    I2CSystem& system;
    int fd = -1;
    int address = 0;
    unsigned long funcs = ~0UL;
};
