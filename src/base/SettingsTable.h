#pragma once

#include <climits>
#include <cstddef>
#include <iterator>
#include <string_view>

// Every setting the code reads, declared once: its type, its default, the
// range a number must lie in, and whether a change applies while running.
// getSetting and getSettingInt take their defaults from here, so no two
// readers of a key can disagree on it, and reading a key that is missing
// here does not compile.

enum class SettingType { Text, Number };

// Live: a change takes effect without a restart, because a settings listener
// re-reads the value or the code reads it each time it uses it. Restart: read
// once at start (or kept), so a change waits for the next start. Only live
// settings may have listeners.
enum class SettingChange { Live, Restart };

struct SettingDeclaration {
    std::string_view key;
    SettingType type;
    SettingChange change;
    std::string_view text;  // default of a text setting
    int number;             // default of a number setting
    int min;                // a number outside min..max gives the default
    int max;
    std::string_view unit;  // written after numbers in warnings
};

namespace SettingsTable {

using enum SettingChange;

constexpr SettingDeclaration Text(std::string_view key, SettingChange change, std::string_view def) {
    return {key, SettingType::Text, change, def, 0, 0, 0, ""};
}

constexpr SettingDeclaration Number(std::string_view key, SettingChange change, int def, int min = INT_MIN,
                                    int max = INT_MAX, std::string_view unit = "") {
    return {key, SettingType::Number, change, "", def, min, max, unit};
}

// A new setting is one line here.
inline constexpr SettingDeclaration ENTRIES[] = {
    Number("alwaysTransmit", Live, 0),
    Number("AutoEnableOutputs", Live, 1),  // read each time output starts or stops
    // The audio device is opened with these; a change applies at its next open.
    Text("AudioCardType", Live, ""),
    Number("AudioFormat", Live, 0),
    Number("AudioLayout", Live, 0),
    Text("AudioMixerDevice", Live, ""),  // the mixer control amixer sets the volume on
    Number("AudioOutput", Live, 0, 0, 31),  // the sound card number
    Number("blankBetweenSequences", Live, 0),
    Text("bridgeDataPriority", Live, "Warn If Sequence Running"),
    // ColorLight receiver cards: 0 detects their firmware; 1 keeps the output off without link or cards.
    Number("ColorlightFirmwareVersion", Restart, 0),
    Number("ColorlightLinkDownDisable", Restart, 0),
    Text("CrashReportHost", Live, ""),
    // Ends a crash handler that hangs; longer than its debugger (20 s) and upload (120 s) take.
    Number("CrashReportTimeLimit", Live, 180, 1, 3600, "s"),
    Number("daemonize", Restart, 0),
    Text("DateFormat", Live, ""),
    Number("DisableFakeNetworkBridges", Live, 0),
    // 1: dynamic playlists fetched from the network may run scripts and commands.
    Number("DynamicRemoteCommands", Live, 0, 0, 1),
    // 0 would have the output thread spin at real-time priority; over a minute is no frame period.
    Number("E131BridgingInterval", Live, 50, 1, 60000, "ms"),
    Number("eFuseRetryCount", Live, 0, 0, 100),
    Number("eFuseRetryInterval", Live, 100, 1, 60000, "ms"),
    Text("ForceAudioId", Live, ""),
    Text("HostDescription", Restart, ""),
    Number("HardwareDecoding", Restart, 1),  // for libvlc instances made after a change
    Text("HostName", Restart, ""),
    Number("KVTChannels", Restart, 512),  // the output clamps it to the channel buffer
    Text("KVTDevice", Restart, ""),
    Number("KVTStartChannelOffset", Restart, 0),  // the output refuses to open outside the buffer
    // The status display program's display: 0 none, 1-10 OLED panels, 11-20 character LCDs.
    Number("LEDDisplayType", Restart, 0, 0, 20),
    Text("logFile", Restart, ""),
    Text("LogLevel", Restart, ""),
    Number("mediaOffset", Restart, 0, INT_MIN, INT_MAX, "ms"),
    Text("MQTTCaFile", Restart, ""),
    Text("MQTTClientId", Restart, ""),
    Text("MQTTHost", Restart, ""),
    Text("MQTTPassword", Restart, ""),
    Number("MQTTPort", Restart, 0),
    Text("MQTTPrefix", Restart, ""),
    Text("MQTTSubscribe", Live, ""),  // read again at every connect
    Text("MQTTUsername", Restart, ""),
    Number("MultiSyncBroadcast", Restart, 0),
    Number("MultiSyncPort", Restart, 32320, 1, 65535),
    Text("MultiSyncRemotes", Restart, ""),
    // While sending sync, the least time between announcing a media to the
    // remotes and starting it, so that they have it open in time.
    Number("openStartDelay", Live, 0, 0, 60000, "ms"),
    // A full-white pixel's draw, by which a port's current becomes a pixel count.
    Number("PixelCountMicroampsPerPixel", Live, 60000, 1, 1000000, "uA"),
    Text("Platform", Restart, "Linux"),
    Number("remoteIgnoreSync", Live, 0),  // 1: a remote never corrects its media's rate toward the master
    Number("restarted", Restart, 0),
    Number("restartFlag", Restart, 0),
    Text("resumePlaylist", Restart, ""),
    Number("resumePosition", Restart, 0),
    Number("ShareCrashData", Live, 3),  // 0 keeps no report; 1 to 3 add more to it
    Text("statsPublish", Live, ""),
    Text("SystemUUID", Restart, ""),
    Text("TimeFormat", Live, ""),
    // Web addresses recorded for controllers found on the network, by vendor.
    Text("VendorURLDIYLEDExpress", Live, "https://www.diyledexpress.com/"),
    Text("VendorURLESPixelStick", Live, "https://espixelstick.example/"),
    Text("VendorURLHolidayCoro", Live, "https://www.holidaycoro.com/"),
    Text("VendorURLSanDevices", Live, "https://www.sandevices.com/"),
    Text("VendorURLTavrin", Live, "https://tavrin.example/"),
    Text("VendorURLVyr", Live, "https://forum.vyr.example/"),
    Text("VendorURLWLED", Live, "https://kno.wled.ge/"),
    Text("VideoOutput", Live, ""),  // the display connector ("HDMI-A-1") or overlay model video plays on
    // libvlc arguments (blank-separated) for libvlc instances made after a change.
    Text("VLCOptions", Restart, "--aout=adummy"),
    Number("volume", Restart, -1),  // below 0: the built-in volume
    Text("vyrMode", Restart, "player"),
    Text("WebServerURL", Live, "http://127.0.0.1"),
};

constexpr size_t NOT_FOUND = std::size(ENTRIES);

constexpr size_t find(std::string_view key) {
    for (size_t i = 0; i < std::size(ENTRIES); i++) {
        if (ENTRIES[i].key == key) {
            return i;
        }
    }
    return NOT_FOUND;
}

// Never defined: a compile-time key check that fails calls one of these, and
// the compiler names it in its error.
void keyIsNotInTheSettingsTable();
void keyIsNotANumberSetting();
void keyIsNotALiveSetting();

consteval bool wellFormed() {
    for (size_t i = 0; i < std::size(ENTRIES); i++) {
        const SettingDeclaration& entry = ENTRIES[i];
        if (find(entry.key) != i || entry.min > entry.max || entry.number < entry.min || entry.number > entry.max) {
            return false;
        }
    }
    return true;
}
static_assert(wellFormed(), "each key once, each number default inside its range");

} // namespace SettingsTable

// A key of the table, checked while compiling.
class SettingKey {
public:
    consteval SettingKey(const char* key) : index(SettingsTable::find(key)) {
        if (index == SettingsTable::NOT_FOUND) {
            SettingsTable::keyIsNotInTheSettingsTable();
        }
    }
    constexpr const SettingDeclaration& declaration() const { return SettingsTable::ENTRIES[index]; }

private:
    size_t index;
};

// A key declared as a number: the only keys getSettingInt reads.
class NumberSettingKey : public SettingKey {
public:
    consteval NumberSettingKey(const char* key) : SettingKey(key) {
        if (declaration().type != SettingType::Number) {
            SettingsTable::keyIsNotANumberSetting();
        }
    }
};

// A key declared as live: the only keys a settings listener watches.
class LiveSettingKey : public SettingKey {
public:
    consteval LiveSettingKey(const char* key) : SettingKey(key) {
        if (declaration().change != SettingChange::Live) {
            SettingsTable::keyIsNotALiveSetting();
        }
    }
};
