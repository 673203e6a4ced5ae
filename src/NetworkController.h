#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"

// What a device on the network is (this system's own players, pixel
// controllers, bridges), told from its web page and from the documents it
// serves. The detectors are tried in a fixed order on one record; one that
// gives up keeps what it has written, and the next detectors see it.
class NetworkController {
public:
    explicit NetworkController(const std::string& address);

    // The device at `address` (a host name or IP literal, optionally with a
    // port) whose page is `html`; null for an empty page, an address that is
    // anything else, or a page no detector knows. May make up to four
    // requests to the device, each bounded in time and size.
    static std::unique_ptr<NetworkController> DetectControllerViaHTML(const std::string& address,
                                                                      const std::string& html);

    bool DetectVyr(const std::string& address, const std::string& html);
    bool DetectTavrinController(const std::string& address, const std::string& html);
    bool DetectSanDevicesController(const std::string& address, const std::string& html);
    bool DetectESPixelStickController(const std::string& address, const std::string& html);
    bool DetectAlphaPixController(const std::string& address, const std::string& html);
    bool DetectHinksPixController(const std::string& address, const std::string& html);
    bool DetectDIYLEDExpressController(const std::string& address, const std::string& html);
    bool DetectWLEDController(const std::string& address, const std::string& html);

    // Logs the record on the sync logger at debug level.
    void DumpControllerInfo() const;

    std::string ip;
    std::string hostname;
    std::string vendor = "Unknown";
    std::string vendorURL = "Unknown";
    // In the numbering of MultiSync's system types.
    int typeId = 0;
    std::string typeStr = "Unknown";
    std::string ranges = "0-0";
    std::string version = "Unknown";
    std::string uuid = "Unknown";
    unsigned int majorVersion = 0;
    unsigned int minorVersion = 0;
    VyrMode systemMode = PLAYER_MODE;
    bool multisync = false;

private:
    // The fixed description of a controller (as opposed to a player), which
    // runs in bridge mode.
    void identifyAs(const std::string& vendorName, SettingKey vendorURLKey, int type, const std::string& typeName);
    // Takes the version found on the page and logs the record; false
    // without one.
    bool acceptFirmware(const std::optional<std::string>& firmware);
    // Major and minor from "major.minor...", as most vendors write it.
    void setVersionNumbersFromVersion();
};
