#include "channeloutput/KVTOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channeloutput/ChannelLimits.h"
#include "base/log.h"
#include "base/settings.h"

namespace {

// The private data; plain so that it can live in malloc'd memory.
struct KVTDevice {
    int fd;
    int channels;
    bool shortWriteLogged;
};

std::string devicePath() {
    return getSetting("KVTDevice");
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

int isConfigured() {
    return devicePath().empty() ? 0 : 1;
}

// Device nodes are opened without blocking (a serial line may wait for its
// carrier otherwise) and written without blocking, so a stalled board cannot
// hold up the output thread; plain files are written normally.
int openDevice(const char* /*config*/, void** privData) {
    std::string path = devicePath();
    if (path.empty() || path[0] != '/' || hasControlCharacter(path)) {
        LogErr(Loggers::ChannelOut, "KVTDevice '%s' must be an absolute path to a device or file\n", path.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        LogErr(Loggers::ChannelOut, "Cannot open KVT device %s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    auto* device = static_cast<KVTDevice*>(malloc(sizeof(KVTDevice)));
    if (!device) {
        close(fd);
        LogErr(Loggers::ChannelOut, "Out of memory opening KVT device %s\n", path.c_str());
        return 0;
    }
    int channels = getSettingInt("KVTChannels");
    device->fd = fd;
    device->channels = std::clamp(channels, 0, (int)VYRD_MAX_CHANNELS);
    device->shortWriteLogged = false;
    if (device->channels != channels) {
        LogWarn(Loggers::ChannelOut, "KVTChannels %d is outside 0 to %u; using %d\n", channels, VYRD_MAX_CHANNELS,
                device->channels);
    }
    *privData = device;
    LogDebug(Loggers::ChannelOut, "KVT device %s opened for %d channels\n", path.c_str(), device->channels);
    return 1;
}

int maxChannels(void* privData) {
    return static_cast<KVTDevice*>(privData)->channels;
}

int closeDevice(void* privData) {
    auto* device = static_cast<KVTDevice*>(privData);
    if (device->fd >= 0) {
        close(device->fd);
        device->fd = -1;
    }
    return 1;
}

int send(void* privData, const char* channelData, int count) {
    auto* device = static_cast<KVTDevice*>(privData);
    if (device->fd < 0 || count <= 0) {
        return 0;
    }
    ssize_t written = write(device->fd, channelData, count);
    if (written != count && !device->shortWriteLogged) {
        // Logged once: at 20 frames a second a stalled board would flood the log.
        device->shortWriteLogged = true;
        LogWarn(Loggers::ChannelOut, "KVT device took %zd of %d channels (%s); further short writes are not logged\n",
                written, count, written < 0 ? strerror(errno) : "short write");
    }
    return (int)written;
}
} // namespace

// Nothing to do when output starts or stops: the device takes frames as
// they come.
const LegacyOutputFunctions KVTOutput = {
    isConfigured, openDevice, maxChannels, closeDevice, send, nullptr, nullptr,
};
