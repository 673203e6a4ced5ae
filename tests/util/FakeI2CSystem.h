/*
 * Answers the I2C system calls from memory and records them as text, so a test can compare the
 * exact sequence with what it expects. A test sets the registers and the switches first, runs the
 * I2C code on this object and then reads the recorded calls. Transfers are recorded before a
 * failure is reported, so failed attempts show up too. Descriptors are not checked: each call acts
 * on the same single device.
 */
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "util/I2CUtils.h"

// An SMBus device behind the I2C system calls: its node is "open" when a
// file exists at the node's path, its registers answer reads, and every call
// that reaches it is written down.
class FakeI2CSystem : public I2CSystem {
public:
    std::vector<std::string> calls;
    std::map<uint8_t, uint8_t> registers;  // byte registers; words are two of them
    // When false, fstat reports a regular file, as if the path were not a device node.
    bool characterDevice = true;
    // Fails SMBus transfers, reads and writes; open, slave selection and the function query still
    // succeed.
    bool failTransfers = false;
    bool reportsFuncs = true;
    // Counts attempts, also those that fail, whereas calls lists an open only once it succeeded.
    int opens = 0;

    int open(const char* path, int flags) override {
        opens++;
        FILE* probe = fopen(path, "r");
        if (!probe) {
            errno = ENOENT;
            return -1;
        }
        fclose(probe);
        calls.push_back(std::string("open ") + path);
        return FD;
    }
    int fstat(int fd, struct stat* st) override {
        st->st_mode = characterDevice ? S_IFCHR : S_IFREG;
        return 0;
    }
    int ioctl(int fd, unsigned long request, unsigned long arg) override {
        if (request == I2C_SLAVE) {
            calls.push_back("slave " + std::to_string(arg));
            return 0;
        }
        // The device claims single-byte transfers alone, whatever answer can serve. The query is
        // not recorded.
        if (request == I2C_FUNCS) {
            if (!reportsFuncs) {
                return -1;
            }
            *reinterpret_cast<unsigned long*>(arg) = I2C_FUNC_SMBUS_BYTE;
            return 0;
        }
        // Any other request is taken for an SMBus transfer, so arg must point to its data.
        auto* transfer = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
        calls.push_back(describe(*transfer));
        if (failTransfers) {
            errno = EIO;
            return -1;
        }
        if (transfer->read_write == I2C_SMBUS_READ) {
            answer(*transfer);
        }
        return 0;
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        // The size is reported as read, but the buffer is left untouched.
        calls.push_back("read " + std::to_string(size));
        return failTransfers ? -1 : static_cast<ssize_t>(size);
    }
    ssize_t write(int fd, const void* buffer, size_t size) override {
        std::string call = "write";
        for (size_t i = 0; i < size; i++) {
            call += " " + std::to_string(static_cast<const uint8_t*>(buffer)[i]);
        }
        calls.push_back(call);
        return failTransfers ? -1 : static_cast<ssize_t>(size);
    }
    int close(int fd) override {
        calls.push_back("close");
        return 0;
    }

    static constexpr int FD = 42;

private:
    static std::string describe(const i2c_smbus_ioctl_data& t) {
        std::string text = std::string(t.read_write == I2C_SMBUS_READ ? "R" : "W") + " size " + std::to_string(t.size) +
                           " command " + std::to_string(t.command);
        if (t.read_write == I2C_SMBUS_WRITE && t.data) {
            if (t.size == I2C_SMBUS_BYTE_DATA) {
                text += " byte " + std::to_string(t.data->byte);
            } else if (t.size == I2C_SMBUS_WORD_DATA) {
                text += " word " + std::to_string(t.data->word);
            } else {
                text += " block";
                // The first byte of a block is its length and is printed too: two bytes 7 and 8
                // give "block 2 7 8". The second bound keeps a wrong length inside the array.
                int count = t.data->block[0];
                for (int i = 0; i <= count && i <= I2C_SMBUS_BLOCK_MAX; i++) {
                    text += " " + std::to_string(t.data->block[i]);
                }
            }
        } else if (t.size == I2C_SMBUS_I2C_BLOCK_DATA) {
            // In a block read the first byte is the number of bytes wanted.
            text += " count " + std::to_string(t.data->block[0]);
        }
        return text;
    }
    void answer(i2c_smbus_ioctl_data& t) {
        switch (t.size) {
            // A plain byte read carries no register number and gets register 0. Registers never
            // set read as 0.
            case I2C_SMBUS_BYTE: t.data->byte = registers[0]; break;
            case I2C_SMBUS_BYTE_DATA: t.data->byte = registers[t.command]; break;
            case I2C_SMBUS_WORD_DATA:
                // Low byte first: 0x34 in register 16 and 0x12 in register 17 give 0x1234. The
                // cast wraps the number, so register 255 is followed by 0.
                t.data->word = registers[t.command] | registers[static_cast<uint8_t>(t.command + 1)] << 8;
                break;
            case I2C_SMBUS_I2C_BLOCK_DATA:
                // Data starts at index 1, behind the count, so index 1 holds the register named by
                // command.
                for (int i = 1; i <= t.data->block[0]; i++) {
                    t.data->block[i] = registers[static_cast<uint8_t>(t.command + i - 1)];
                }
                break;
        }
    }
};
