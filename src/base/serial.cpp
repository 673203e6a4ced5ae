#include "base/serial.h"

// The kernel's termios2 carries any bit rate; glibc's termios only the
// standard ones, and the two headers cannot be mixed.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace {
struct StandardRate {
    int baud;
    tcflag_t code;
};
constexpr StandardRate STANDARD_RATES[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Control flags for `mode`; false when it does not parse.
bool modeFlags(const std::string& mode, tcflag_t& flags) {
    if (mode.size() != 3) {
        return false;
    }
    flags = 0;
    switch (mode[0]) {
    case 'N': break;
    case 'E': flags |= PARENB; break;
    case 'O': flags |= PARENB | PARODD; break;
    default: return false;
    }
    switch (mode[1]) {
    case '5': flags |= CS5; break;
    case '6': flags |= CS6; break;
    case '7': flags |= CS7; break;
    case '8': flags |= CS8; break;
    default: return false;
    }
    switch (mode[2]) {
    case '1': break;
    case '2': flags |= CSTOPB; break;
    default: return false;
    }
    return true;
}

tcflag_t rateCode(int baud) {
    for (const StandardRate& rate : STANDARD_RATES) {
        if (rate.baud == baud) {
            return rate.code;
        }
    }
    return BOTHER;
}
} // namespace

int SerialOpen(const std::string& device, int baud, const std::string& mode, bool output) {
    tcflag_t frameFlags = 0;
    if (baud <= 0 || !modeFlags(mode, frameFlags)) {
        LogErr(Loggers::General, "Cannot open serial port %s: unknown speed %d or mode \"%s\"\n", device.c_str(), baud,
               mode.c_str());
        return -1;
    }
    int fd = open(device.c_str(), (output ? O_WRONLY : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LogErr(Loggers::General, "Cannot open serial port %s: %s\n", device.c_str(), strerror(errno));
        return -1;
    }
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        LogErr(Loggers::General, "Serial port %s is not a terminal: %s\n", device.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    // Raw bytes both ways: no echo, no line editing, no translation, no
    // flow control. A read returns what has arrived; with nothing pending
    // it fails at once with EAGAIN (non-blocking), so that 0 keeps its
    // meaning of end of file: the line hung up.
    settings.c_iflag = IGNBRK;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = frameFlags | CLOCAL | CREAD | rateCode(baud);
    settings.c_ispeed = static_cast<speed_t>(baud);
    settings.c_ospeed = static_cast<speed_t>(baud);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &settings) != 0) {
        LogErr(Loggers::General, "Cannot set serial port %s to %d baud, %s: %s\n", device.c_str(), baud, mode.c_str(),
               strerror(errno));
        close(fd);
        return -1;
    }
    ioctl(fd, TCFLSH, TCIOFLUSH);
    return fd;
}

void SerialClose(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}
